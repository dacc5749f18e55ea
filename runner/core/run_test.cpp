#include "runner/core/run_test.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/check.hpp"
#include "runner/core/test_output.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnexpectedPassLine =
    "test passed, but it is marked as expected to fail";

/// Runs the test function and returns the text of its failure, which goes to the current output
/// too, or nothing when it passed. The text is taken where the failure happened (the check's
/// message, the error, the exception), never read back from the output, which anything the test
/// started may write into.
std::optional<std::string> body_failure(const TestCase& test, detail::StopProcess stop) {
  // However the body ends, what comes after it (the runner's own work) stops at nothing.
  struct StopCleared {
    StopCleared() = default;
    StopCleared(const StopCleared&) = delete;
    StopCleared& operator=(const StopCleared&) = delete;
    ~StopCleared() { detail::stop_process_on_failure(nullptr); }
  } cleared;
  try {
    detail::start_recording_checks(stop);
    TestResult result = run_body(test);
    if (result) {
      // A failed SELFTEST_CHECK let the body go on; it fails the test here.
      detail::end_recording_checks();
      return std::nullopt;
    }
    if (!result.error().empty()) {
      write_line(result.error());
    }
    return std::move(result.error());
  } catch (const CheckFailure& failure) {
    write_line(failure.message());
    return failure.message();
  } catch (const std::exception& exception) {
    std::string line = std::string("test stopped by an exception: ") + exception.what();
    write_line(line);
    return line;
  } catch (...) {
    constexpr std::string_view kLine = "test stopped by an exception of unknown type";
    write_line(kLine);
    return std::string(kLine);
  }
}

}  // namespace

TestReport run_test(const TestCase& test, bool pass_through, detail::StopProcess stop) {
  TestOutput output(pass_through);
  const Clock::time_point start = Clock::now();
  std::optional<std::string> failure;
  {
    const ScopedLineSink scope(output);
    failure = body_failure(test, stop);
    if (test.should_fail) {
      if (failure) {
        failure.reset();
      } else {
        failure = std::string(kUnexpectedPassLine);
        write_line(*failure);
      }
    }
  }
  TestReport report{.test = &test,
                    .outcome = failure ? Outcome::failed : Outcome::passed,
                    .output = output.take_text(),
                    .elapsed = Clock::now() - start};
  if (failure) {
    report.failure = FailureKind::check;
    report.cause = cause_line(*failure);
  }
  return report;
}

}  // namespace runner
