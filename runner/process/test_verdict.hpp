// What a test's report says of how it ended: its outcome and the line that explains it, from the
// cause of its end and what its child sent and left.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runner/core/reporter.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/test_life.hpp"

namespace runner {

/// A test's outcome, and the line that says why when it is not the record's own (empty then).
struct Verdict {
  Outcome outcome = Outcome::failed;
  std::string note;
  FailureKind kind = FailureKind::none;  ///< what `note` says, when there is one
};

/// Judges a test by `cause`: passed only when its end is its own record (`record`, decoded from
/// what its child sent) and that record says passed. `end` is how the child ended, when it has;
/// `timeout` is the run's, for the line of a test that ran past it.
[[nodiscard]] Verdict judge_end(const EndCause& cause, const std::optional<ChildRecord>& record,
                                const std::optional<ProcessEnd>& end,
                                std::optional<std::chrono::nanoseconds> timeout);

}  // namespace runner
