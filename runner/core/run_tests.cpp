/*
 * Brackets the executor's work with the reporter's start and end events, building the summary from
 * the schedule.
 */
#include "runner/core/run_tests.hpp"

#include <chrono>

namespace runner {

RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter,
                     std::size_t max_fail) {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  reporter.run_started(start);
  TestSchedule schedule(tests, run_ignored, reporter, max_fail);
  executor.execute(schedule);
  // Called after execute returns, so tests never started are reported after every test that ran
  // and before run_finished.
  schedule.report_not_run();
  RunSummary summary = schedule.summary();
  summary.filtered_out = start.filtered_out;
  summary.elapsed = std::chrono::steady_clock::now() - started;
  reporter.run_finished(summary);
  return summary;
}

}  // namespace runner
