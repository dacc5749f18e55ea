// Running the selected tests: one test in this process, the schedule that every executor takes
// tests from, and the interface of the executors.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runner/report.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Runs one test in this process: its outcome, with what it wrote and how long it took. A failed
/// check or any escaping exception fails the test; a test that should fail passes only if it
/// fails. With `pass_through` the test's lines go straight to standard error and none are kept.
[[nodiscard]] TestReport run_test(const TestCase& test, bool pass_through);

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

/// Runs the tests of a schedule, each isolated from the others' failures, until the schedule has
/// none left; one executor for each isolation mode.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void execute(TestSchedule& schedule) = 0;
};

/// Reports the run's start and end around `executor`'s work, and sums the outcomes.
RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter);

}  // namespace runner
