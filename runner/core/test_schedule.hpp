// The schedule of a run: the tests in their order, handed out to an executor's workers, and their
// events passed on to the reporter one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runner/core/layer.hpp"
#include "runner/core/reporter.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Hands out the tests of a run in their given order and passes their events on to the
/// reporter, one event at a time; an executor's workers share one schedule.
class TestSchedule {
 public:
  TestSchedule(std::span<const TestCase* const> tests, bool run_ignored, Reporter& reporter);
  TestSchedule(const TestSchedule&) = delete;
  TestSchedule& operator=(const TestSchedule&) = delete;

  /// The next test to run, reported as started; ignored tests met on the way are reported as
  /// ignored. Null when no test is left, or once the run has been stopped.
  [[nodiscard]] const TestCase* next();

  /// Reports a test's end and counts its outcome.
  void finished(const TestReport& report);

  /// Reports that `test` is still running after `elapsed`.
  void still_running(const TestCase& test, std::chrono::nanoseconds elapsed);

  /// Starts no further test: the run was stopped by `signal`.
  void stop(int signal);

  /// Records processes that tests left behind, which no one test could be held to; they fail
  /// the run.
  void left_behind(std::vector<std::string> processes);

  /// The counts so far.
  [[nodiscard]] RunSummary summary();

 private:
  std::mutex mutex_;
  std::span<const TestCase* const> tests_;
  std::size_t next_ = 0;
  bool run_ignored_;
  Reporter& reporter_;
  RunSummary summary_;
};

}  // namespace runner
