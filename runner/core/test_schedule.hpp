// The schedule of a run: the tests in their order, handed out to an executor's workers, and their
// events passed on to the reporter one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/layer.hpp"
#include "runner/core/reporter.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Hands out the tests of a run in their given order and passes their events on to the
/// reporter, one event at a time; an executor's workers share one schedule.
class TestSchedule {
 public:
  /// With a `max_fail` above 0, no test starts once that many have failed.
  TestSchedule(std::span<const TestCase* const> tests, bool run_ignored, Reporter& reporter,
               std::size_t max_fail = 0);
  TestSchedule(const TestSchedule&) = delete;
  TestSchedule& operator=(const TestSchedule&) = delete;

  /// The next test to run, reported as started; ignored tests met on the way are reported as
  /// ignored. Null when no test is left, or once the run has been stopped (by a signal, or by
  /// reaching the failure limit).
  [[nodiscard]] const TestCase* next();

  /// Reports a test's end and counts its outcome.
  void finished(const TestReport& report);

  /// Reports that `test` is still running after `elapsed`.
  void still_running(const TestCase& test, std::chrono::nanoseconds elapsed);

  /// Reports that `test`'s process was stopped, `how` (by which signal).
  void stopped(const TestCase& test, std::string_view how);

  /// Starts no further test: the run was stopped by `signal`.
  void stop(int signal);

  /// Records processes that tests left behind, which no one test could be held to; they fail
  /// the run.
  void left_behind(std::vector<std::string> processes);

  /// Reports each test that was never handed out: an ignored one (unless ignored tests run) as
  /// ignored, any other as not run. Called once, after the executor has finished.
  void report_not_run();

  /// The counts so far.
  [[nodiscard]] RunSummary summary();

 private:
  std::mutex mutex_;
  std::span<const TestCase* const> tests_;
  std::size_t next_ = 0;
  bool run_ignored_;
  std::size_t max_fail_;
  /// Why tests stop being handed out, set by the first stop; meaningful once stopped_.
  NotRunCause stop_cause_ = NotRunCause::signal;
  bool stopped_ = false;
  Reporter& reporter_;
  RunSummary summary_;
};

}  // namespace runner
