// A run of the selected tests: its schedule (the tests in their order, handed out to an executor's
// workers, and their events passed on to the reporter one at a time), what runs them, and the run
// from its start to its end.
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
#include "runner/core/run_end.hpp"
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
  /// ignored. Null when no test is left, or once the run has stopped.
  [[nodiscard]] const TestCase* next();

  /// Reports a test's end and counts its outcome.
  void finished(const TestReport& report);

  /// Reports that `test` is still running after `elapsed`.
  void still_running(const TestCase& test, std::chrono::nanoseconds elapsed);

  /// Reports that `test`'s process was paused by job control, `how` (by which signal).
  void paused(const TestCase& test, std::string_view how);

  /// Tells the run's end (see RunEnd) that `count` interrupting signals have come, the last of
  /// them `signal` (0 for none); returns the run's stop as it now stands.
  RunStop interrupted(int signal, int count);

  /// Tells the run's end that a report met a closed console; returns the run's stop as it now
  /// stands.
  RunStop output_closed();

  /// Why the run stops, if it does.
  [[nodiscard]] RunStop stop_reason();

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
  RunEnd end_;  ///< why the run stops; reaching the failure limit stops it on its own
  Reporter& reporter_;
  RunSummary summary_;
};

/// Runs the tests of a schedule, each isolated from the others' failures, until the schedule has
/// none left; one executor for each isolation mode.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void execute(TestSchedule& schedule) = 0;
};

/// Reports the run's start and end around `executor`'s work, and sums the outcomes. With a
/// `max_fail` above 0, no test starts once that many have failed; the tests never started are
/// reported as not run.
RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter,
                     std::size_t max_fail = 0);

}  // namespace runner
