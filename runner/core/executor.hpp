// What runs the tests of a schedule: one executor for each isolation mode.
#pragma once

#include "runner/core/layer.hpp"
#include "runner/core/test_schedule.hpp"

namespace runner {

/// Runs the tests of a schedule, each isolated from the others' failures, until the schedule has
/// none left; one executor for each isolation mode.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void execute(TestSchedule& schedule) = 0;
};

}  // namespace runner
