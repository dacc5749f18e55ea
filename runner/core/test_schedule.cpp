/*
 * Hands out a run's tests one at a time under one mutex, so the workers' calls reach the reporter
 * one after another and tests start in their given order. RunEnd decides when the run stops. An
 * interrupt, a closed console or the failure limit makes next() return null. After that,
 * report_not_run() accounts for the tests that were never handed out. run_tests() wraps the
 * executor's work in the run's start and finish reports and times the whole run.
 */
#include "runner/core/test_schedule.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace runner {

TestSchedule::TestSchedule(std::span<const TestCase* const> tests, bool run_ignored,
                           Reporter& reporter, std::size_t max_fail)
    : tests_(tests), run_ignored_(run_ignored), end_(max_fail), reporter_(reporter) {
  // The limit is also copied into the summary, so the final report carries it.
  summary_.max_fail = max_fail;
}

const TestCase* TestSchedule::next() {
  const std::scoped_lock lock(mutex_);
  // The stop is checked before each test. Once the run has stopped, any ignored tests still left
  // are reported by report_not_run() rather than here.
  while (next_ < tests_.size() && !end_.stop().stopped()) {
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
  // Every outcome other than passed is counted as a failure.
  ++(report.outcome == Outcome::passed ? summary_.passed : summary_.failed);
  reporter_.test_finished(report);
  // RunEnd gets the running failure count after each test. With max_fail 2, the second failure
  // makes every later next() return null.
  end_.failures(summary_.failed);
}

void TestSchedule::still_running(const TestCase& test, std::chrono::nanoseconds elapsed) {
  const std::scoped_lock lock(mutex_);
  reporter_.test_still_running(test, elapsed);
}

void TestSchedule::paused(const TestCase& test, std::string_view how) {
  const std::scoped_lock lock(mutex_);
  reporter_.test_paused(test, how);
}

RunStop TestSchedule::interrupted(int signal, int count) {
  const std::scoped_lock lock(mutex_);
  end_.interrupted(signal, count);
  return end_.stop();
}

RunStop TestSchedule::output_closed() {
  const std::scoped_lock lock(mutex_);
  end_.output_closed();
  return end_.stop();
}

RunStop TestSchedule::stop_reason() {
  const std::scoped_lock lock(mutex_);
  return end_.stop();
}

void TestSchedule::report_not_run() {
  const std::scoped_lock lock(mutex_);
  // Resumes from next_, so tests already handed out are never reported twice.
  for (; next_ < tests_.size(); ++next_) {
    const TestCase* test = tests_[next_];
    if (test->ignored && !run_ignored_) {
      ++summary_.ignored;
      reporter_.test_finished(TestReport{.test = test, .outcome = Outcome::ignored, .output = {}});
    } else {
      ++summary_.not_run;
      reporter_.test_not_run(*test, end_.stop().reason);
    }
  }
}

void TestSchedule::left_behind(std::vector<std::string> processes) {
  const std::scoped_lock lock(mutex_);
  // Appends the names, so processes left behind by several calls all stay in the summary.
  std::ranges::move(processes, std::back_inserter(summary_.stray_processes));
}

RunSummary TestSchedule::summary() {
  const std::scoped_lock lock(mutex_);
  RunSummary summary = summary_;
  summary.stop = end_.stop();
  summary.failure_limit_reached = end_.failure_limit_reached();
  return summary;
}

RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter,
                     std::size_t max_fail) {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  reporter.run_started(start);
  TestSchedule schedule(tests, run_ignored, reporter, max_fail);
  executor.execute(schedule);
  // Runs after execute() has returned. With 10 tests and a stop after 3 were handed out, the other
  // 7 are reported here as ignored or not run.
  schedule.report_not_run();
  RunSummary summary = schedule.summary();
  summary.filtered_out = start.filtered_out;
  summary.elapsed = std::chrono::steady_clock::now() - started;
  reporter.run_finished(summary);
  return summary;
}

}  // namespace runner
