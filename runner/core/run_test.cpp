#include "runner/core/run_test.hpp"

#include <exception>
#include <string>

#include "runner/check.hpp"
#include "runner/core/test_output.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

/// Runs the test function, returning whether it failed; its reports go to the current output.
bool body_failed(const TestCase& test) {
  try {
    detail::start_recording_checks();
    TestResult result = test.run();
    if (result) {
      // A failed SELFTEST_CHECK let the body go on; it fails the test here.
      detail::end_recording_checks();
    }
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
    const ScopedLineSink scope(output);
    failed = body_failed(test);
    if (test.should_fail) {
      if (!failed) {
        write_line("test passed, but it is marked as expected to fail");
      }
      failed = !failed;
    }
  }
  TestReport report{.test = &test,
                    .outcome = failed ? Outcome::failed : Outcome::passed,
                    .output = output.take_text(),
                    .elapsed = Clock::now() - start};
  if (failed) {
    FailureCause cause = failure_cause_in(report.output);
    report.failure = cause.kind;
    report.cause = std::move(cause.line);
  }
  return report;
}

}  // namespace runner
