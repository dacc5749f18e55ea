#include "runner/process/child_main.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "runner/core/run_test.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_coverage.hpp"
#include "runner/process/process_tree.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/sanitizers.hpp"

// LeakSanitizer's check on demand. Weak, so that it is null in builds without LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

#if defined(SELFTEST_THREAD_SANITIZER)
namespace {
std::atomic<bool> g_thread_sanitizer_reported{false};
}  // namespace
// ThreadSanitizer calls this hook for every report it prints. A report that does not halt the
// process (halt_on_error=0) must still fail the test that caused it: the child leaves with
// _exit, before ThreadSanitizer's own exit status could tell.
extern "C" void __tsan_on_report(const void* /*report*/) {
  g_thread_sanitizer_reported = true;
}
#endif

namespace runner {

std::optional<ChildRecord> decode_record(std::string_view bytes) {
  if (bytes.size() != ChildRecord::kSize || (bytes[0] != 0 && bytes[0] != 1)) {
    return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  std::memcpy(&nanoseconds, bytes.data() + 1, sizeof nanoseconds);
  return ChildRecord{.passed = bytes[0] == 1, .elapsed = std::chrono::nanoseconds(nanoseconds)};
}

namespace {

/// Runs the test and the checks after it: the outcome and the time that the record will carry.
ChildRecord record_in_child(const TestCase& test) {
  // Whatever the test starts stays below this process, even when its own parent ends first.
  become_subreaper();
  TestReport report = run_test(test, /*pass_through=*/true);
  for (const ProcessInfo& leaked : end_leftover_processes(kLeftoverGrace)) {
    write_error_line(leak_line(leaked));
    report.outcome = Outcome::failed;
  }
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    write_error_line("test leaked memory (see LeakSanitizer's report above)");
    report.outcome = Outcome::failed;
  }
#if defined(SELFTEST_THREAD_SANITIZER)
  if (g_thread_sanitizer_reported) {
    write_error_line("test failed: ThreadSanitizer reported it (see above)");
    report.outcome = Outcome::failed;
  }
#endif
  // A sanitizer's report may have started a symbolizer; it is not the test's, and goes unsaid.
  [[maybe_unused]] const auto helpers = end_leftover_processes(std::chrono::milliseconds(0));
  return ChildRecord{.passed = report.outcome == Outcome::passed, .elapsed = report.elapsed};
}

}  // namespace

void run_in_child(const TestCase& test, const SignalBlock& signals, int result_fd) {
  signals.release_in_child();
  const auto started = std::chrono::steady_clock::now();
  ChildRecord result;
  try {
    result = record_in_child(test);
  } catch (const std::exception& exception) {
    constexpr std::string_view kLine = "the test's process failed outside the test: ";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kLine.data(), kLine.size());
    written = write(STDERR_FILENO, exception.what(), std::strlen(exception.what()));
    written = write(STDERR_FILENO, "\n", 1);
    result = ChildRecord{.passed = false, .elapsed = std::chrono::steady_clock::now() - started};
  }
  std::fflush(nullptr);
  // Before the record: once the runner has it, the runner may end, and this process with it.
  write_child_coverage();
  char record[ChildRecord::kSize];
  record[0] = result.passed ? 1 : 0;
  const std::int64_t nanoseconds = result.elapsed.count();
  std::memcpy(record + 1, &nanoseconds, sizeof nanoseconds);
  // A pipe takes a write this small whole.
  while (write(result_fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

}  // namespace runner
