#include "runner/execution.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

#include "runner/check.hpp"
#include "runner/test_output.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

/// Runs the test function, returning whether it failed; its reports go to the current output.
bool body_failed(const TestCase& test) {
  try {
    TestResult result = test.run();
    if (!result && !result.error().empty()) {
      write_line(result.error());
    }
    return !result;
  } catch (const CheckFailure& failure) {
    write_line(failure.message());
  } catch (const std::exception& exception) {
    write_line(std::string("test stopped by an exception: ") + exception.what());
  } catch (...) {
    write_line("test stopped by an exception of unknown type");
  }
  return true;
}

}  // namespace

TestReport run_test(const TestCase& test, bool pass_through) {
  TestOutput output(pass_through);
  const Clock::time_point start = Clock::now();
  bool failed = false;
  {
    const ScopedTestOutput scope(output);
    failed = body_failed(test);
    if (test.should_fail) {
      if (!failed) {
        write_line("test passed, but it is marked as expected to fail");
      }
      failed = !failed;
    }
  }
  return TestReport{.test = &test,
                    .outcome = failed ? Outcome::failed : Outcome::passed,
                    .output = output.take_text(),
                    .elapsed = Clock::now() - start};
}

TestSchedule::TestSchedule(std::span<const TestCase* const> tests, bool run_ignored,
                           Reporter& reporter)
    : tests_(tests), run_ignored_(run_ignored), reporter_(reporter) {}

const TestCase* TestSchedule::next() {
  const std::scoped_lock lock(mutex_);
  while (next_ < tests_.size() && summary_.stopped_by_signal == 0) {
    const TestCase* test = tests_[next_++];
    if (test->ignored && !run_ignored_) {
      ++summary_.ignored;
      reporter_.test_finished(TestReport{.test = test, .outcome = Outcome::ignored, .output = {}});
      continue;
    }
    reporter_.test_started(*test);
    return test;
  }
  return nullptr;
}

void TestSchedule::finished(const TestReport& report) {
  const std::scoped_lock lock(mutex_);
  ++(report.outcome == Outcome::passed ? summary_.passed : summary_.failed);
  reporter_.test_finished(report);
}

void TestSchedule::still_running(const TestCase& test, std::chrono::nanoseconds elapsed) {
  const std::scoped_lock lock(mutex_);
  reporter_.test_still_running(test, elapsed);
}

void TestSchedule::stop(int signal) {
  const std::scoped_lock lock(mutex_);
  summary_.stopped_by_signal = signal;
}

void TestSchedule::left_behind(std::vector<std::string> processes) {
  const std::scoped_lock lock(mutex_);
  std::ranges::move(processes, std::back_inserter(summary_.stray_processes));
}

RunSummary TestSchedule::summary() {
  const std::scoped_lock lock(mutex_);
  return summary_;
}

RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter) {
  const Clock::time_point started = Clock::now();
  reporter.run_started(start);
  TestSchedule schedule(tests, run_ignored, reporter);
  executor.execute(schedule);
  RunSummary summary = schedule.summary();
  summary.filtered_out = start.filtered_out;
  summary.elapsed = Clock::now() - started;
  reporter.run_finished(summary);
  return summary;
}

}  // namespace runner
