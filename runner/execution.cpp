/*
 * Runs tests on the runner's own threads. run_test() catches one test's lines through a
 * ScopedTestOutput and makes a failing result or any escaping exception a failure. For tests
 * marked should_fail it inverts the outcome. run_tests() hands tests out in order under one mutex,
 * which also orders the reporter's events, and sums the outcomes.
 */
#include "runner/execution.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/check.hpp"
#include "runner/test_output.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

/// Runs the test function, returning whether it failed; its reports go to the current output.
bool body_failed(const TestCase& test) {
  try {
    TestResult result = test.run();
    // An error result with an empty message fails the test without adding a line.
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
  // Reached only from a catch, so every exception that escapes the test fails it.
  return true;
}

}  // namespace

TestReport run_test(const TestCase& test, bool nocapture) {
  TestOutput output(nocapture);
  const Clock::time_point start = Clock::now();
  bool failed = false;
  {
    // The scope ends before take_text(). That way the body's lines and the should_fail note are
    // all kept.
    const ScopedTestOutput scope(output);
    failed = body_failed(test);
    if (test.should_fail) {
      if (!failed) {
        write_line("test passed, but it is marked as expected to fail");
      }
      // A should_fail test that failed becomes passed. One that passed becomes failed, with the
      // note above.
      failed = !failed;
    }
  }
  return TestReport{.test = &test,
                    .outcome = failed ? Outcome::failed : Outcome::passed,
                    .output = output.take_text(),
                    .elapsed = Clock::now() - start};
}

RunSummary run_tests(std::span<const TestCase* const> tests, const ExecutionSettings& settings,
                     Reporter& reporter) {
  const Clock::time_point start = Clock::now();
  RunSummary summary{.filtered_out = settings.filtered_out};
  reporter.run_started(RunStart{.selected = tests.size(),
                                .filtered_out = settings.filtered_out,
                                .threads = settings.threads});

  // Workers take the next test under the lock that also orders the reporter's events, so tests
  // start in the given order whichever worker takes them.
  std::mutex mutex;
  std::size_t next = 0;
  const auto worker = [&] {
    for (;;) {
      const TestCase* test = nullptr;
      {
        const std::scoped_lock lock(mutex);
        // next is read and advanced only under the lock, so each test goes to exactly one worker.
        if (next == tests.size()) {
          return;
        }
        test = tests[next++];
        if (test->ignored && !settings.run_ignored) {
          ++summary.ignored;
          reporter.test_finished(
              TestReport{.test = test, .outcome = Outcome::ignored, .output = {}});
          continue;
        }
        reporter.test_started(*test);
      }
      // The test runs outside the lock, so tests overlap across workers; only reporting and
      // counting wait for each other.
      TestReport report = run_test(*test, settings.nocapture);
      const std::scoped_lock lock(mutex);
      ++(report.outcome == Outcome::passed ? summary.passed : summary.failed);
      reporter.test_finished(report);
    }
  };

  if (settings.threads <= 1) {
    worker();
  } else {
    // Each jthread joins when the vector is destroyed. Elapsed time and run_finished therefore
    // follow every worker's end.
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < settings.threads; ++i) {
      workers.emplace_back(worker);
    }
  }
  summary.elapsed = Clock::now() - start;
  reporter.run_finished(summary);
  return summary;
}

}  // namespace runner
