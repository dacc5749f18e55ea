// Checks inside test bodies: a check that does not hold stops its test at once.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace runner {

/// Thrown by a failed check and caught by the runner, which records the message with the test.
/// It is deliberately not a std::exception, so that a test's own handlers cannot swallow it.
class CheckFailure {
 public:
  explicit CheckFailure(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// Stops the running test with `message`, prefixed by the file and line of the caller.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

/// Records a failed check with `message`, prefixed by the file and line of the caller, and lets
/// the running test go on: the message is written now, and the test fails at its end with the
/// first such message as its cause. On a thread that runs no test's body (one the test started),
/// it fails the next body to end: in a test's own process, that test's.
void record_failure(std::string_view message,
                    std::source_location where = std::source_location::current());

namespace detail {

/// What stops a test's process at a failed check, where the failure could not be carried to the
/// test's end: it sends the failure and ends the process. It returns only where it cannot (in a
/// copy of the test's process), and the check then fails as it would otherwise.
using StopProcess = void (*)(const std::string& failure) noexcept;

/// Called by the runner before a test's body: forgets what an earlier test on this thread
/// recorded. With `stop`, any failed check (SELFTEST_REQUIRE and SELFTEST_CHECK alike, on any
/// thread) calls `stop` at once instead of throwing or recording: for a test whose process must
/// come to a given end, which carries no recorded failure, and where a throw could become that
/// very end (std::terminate's abort) or be swallowed.
void start_recording_checks(StopProcess stop = nullptr) noexcept;

/// Sets or clears what stops the process at a failed check, without touching what was recorded.
void stop_process_on_failure(StopProcess stop) noexcept;

/// Called by the runner after a test's body returned passing: a failed check was recorded, it
/// fails the test the way a failed check does, by throwing CheckFailure with the first message.
void end_recording_checks();

}  // namespace detail

/// Stops the running test with `message` unless `holds`.
inline void check(bool holds, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!holds) {
    fail(message, where);
  }
}

/// Stops the running test unless the call spelled `call` succeeded exactly when expected.
void require_outcome(bool succeeded, bool success_expected, std::string_view call,
                     std::source_location where = std::source_location::current());

/// Runs `body` and returns the message of the failed check that stopped it, or nothing when it
/// ran to the end; lets tests show that a check does fire.
template <class Body>
[[nodiscard]] std::optional<std::string> check_failure_of(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const CheckFailure& failure) {
    return failure.message();
  }
  return std::nullopt;
}

}  // namespace runner

/// Requires `call` (anything testable as a bool, such as a Result) to succeed; the failure
/// message quotes the call as it stands in the source.
#define SELFTEST_REQUIRE_SUCCESS(call) \
  ::runner::require_outcome(static_cast<bool>(call), true, #call)

/// Requires `call` to fail; the failure message quotes the call as it stands in the source.
#define SELFTEST_REQUIRE_FAILURE(call) \
  ::runner::require_outcome(static_cast<bool>(call), false, #call)
