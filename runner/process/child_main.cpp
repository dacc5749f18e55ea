#include "runner/process/child_main.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "runner/check.hpp"
#include "runner/core/run_test.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_coverage.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/process_control.hpp"
#include "runner/process/record.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/sanitizers.hpp"

#if defined(SELFTEST_ADDRESS_SANITIZER)
#include <dlfcn.h>
#include <link.h>
#endif

// LeakSanitizer's check on demand. Weak, so that it is null in builds without LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace runner::detail {
/// A sanitizer's report in a test's process: in a test that requires an end, the test fails now.
void sanitizer_reported() noexcept;
}  // namespace runner::detail

#if defined(SELFTEST_THREAD_SANITIZER)
namespace {
std::atomic<bool> g_thread_sanitizer_reported{false};
}  // namespace
// ThreadSanitizer calls this hook for every report it prints. A report that does not halt the
// process (halt_on_error=0) must still fail the test that caused it: the child leaves with
// _exit, before ThreadSanitizer's own exit status could tell.
extern "C" void __tsan_on_report(const void* /*report*/) {
  g_thread_sanitizer_reported = true;
  runner::detail::sanitizer_reported();
}
#endif

// Where a sanitizer's runtime is linked: what it calls just before it ends the process after a
// report (by abort() under abort_on_error, else by an exit status).
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace runner {

// Under ThreadSanitizer, _exit first sleeps a second while other threads remain (its
// atexit_sleep_ms), which a runner would take for a child that does not end: the child leaves by
// the system call itself; its reports are written, and its record sent, already.
void leave_child(int status) noexcept {
#if defined(SELFTEST_THREAD_SANITIZER)
  syscall(SYS_exit_group, status);
#endif
  _exit(status);
}

std::vector<ProcessInfo> end_leftover_processes(std::chrono::milliseconds grace,
                                                std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const Clock::time_point grace_over = Clock::now() + grace;
  auto delay = 1ms;
  for (;;) {
    if (!reap_ended(-1)) {
      return {};  // no child left at all
    }
    if (Clock::now() >= grace_over) {
      break;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, 20ms);
  }
  std::vector<ProcessInfo> killed;
  const Clock::time_point patience_over = Clock::now() + patience;
  // Every thread's children are read, since a test's threads fork too; and a process may start
  // another while it is being killed, which the next round finds. The kernel has the last word:
  // the rounds end when this process has no child at all, alive or waiting to be reaped.
  // Without /proc nothing below can be named: what stayed in the test's group ends with it when
  // the runner reaps the test's process.
  const bool listable = processes_can_be_listed();
  while (listable && reap_ended(-1)) {
    for (const ProcessInfo& process : kill_processes(alive_below(getpid()))) {
      const auto known = std::ranges::find_if(
          killed, [&](const ProcessInfo& k) { return same_process(k, process); });
      if (known == killed.end()) {
        killed.push_back(process);
      } else {
        known->kill_refused = process.kill_refused;
      }
    }
    if (Clock::now() >= patience_over) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return killed;
}

namespace {

/// The test's own process, and the test it runs: set once after the fork. A process that the test
/// forks without exec shares this process's code and stack, but not its pid.
pid_t g_own_pid = 0;
const TestCase* g_test = nullptr;
/// Where the test's own process sends its record, and when its test started.
int g_result_fd = -1;
std::chrono::steady_clock::time_point g_started;

/// Writes `parts` to standard error in one write, past stdio and every lock.
void write_raw_line(std::initializer_list<std::string_view> parts) noexcept {
  char line[1024];
  std::size_t length = 0;
  for (const std::string_view part : parts) {
    const std::size_t taken = std::min(part.size(), sizeof line - 1 - length);
    std::memcpy(line + length, part.data(), taken);
    length += taken;
  }
  line[length++] = '\n';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
}

/// Ends a process that the test forked and that has left the test's body: the test's record is
/// its own process's to send, and nothing of the runner's may run here. Its status says how it
/// left (0 when the body returned passing), for a test that waits for it.
[[noreturn]] void end_forked_copy(int status, std::string_view how) noexcept {
  char pid[16];
  const char* end = std::to_chars(pid, pid + sizeof pid, getpid()).ptr;
  write_raw_line({"process ", std::string_view(pid, static_cast<std::size_t>(end - pid)),
                  ", forked by the test without exec, left the test's body (", how,
                  "); it ended there, and its result is not the test's"});
  leave_child(status);
}

/// The test's body, seen through every way out of it: a process other than the test's own that
/// comes out ends at once.
TestResult run_own_body() {
  try {
    TestResult result = run_body(*g_test);
    if (getpid() != g_own_pid) {
      if (result) {
        end_forked_copy(0, "returned");
      }
      end_forked_copy(1, "returned an error: " + result.error());
    }
    return result;
  } catch (...) {
    if (getpid() != g_own_pid) {
      try {
        throw;
      } catch (const CheckFailure& failure) {
        end_forked_copy(1, failure.message());
      } catch (const std::exception& exception) {
        end_forked_copy(1, exception.what());
      } catch (...) {
        end_forked_copy(1, "an exception of unknown type");
      }
    }
    throw;
  }
}

/// Flushes what this process wrote to its standard streams, where their locks are free: one held
/// by a thread of the test that still writes, or copied in use from a thread of the program that
/// does not exist here, would never be released. The other streams it inherited are the
/// program's, and what they hold unwritten was the program's to write.
void flush_own_streams() noexcept {
  for (std::FILE* stream : {stdout, stderr}) {
    if (ftrylockfile(stream) == 0) {
      fflush_unlocked(stream);
      funlockfile(stream);
    }
  }
}

/// Registered last in the test's process, so that exit() runs it first: the process ends here
/// with the test's status, and runs none of the program's exit handlers or static destructors
/// (nor does a process that the test forks and that calls exit()).
void exit_without_the_programs_handlers(int status, void* /*unused*/) {
  flush_own_streams();
  if (getpid() != g_own_pid) {
    // A copy of the test's process. A vfork child that calls exit() (only _exit is safe there)
    // shares the test's memory, list of exit handlers included: the exit running here has taken
    // this handler off the test's list too, and the test's own exit would run the program's.
    // Registered again, it is back where it was; in a forked copy, which ends now, it costs
    // nothing.
    on_exit(exit_without_the_programs_handlers, nullptr);
    leave_child(status);
  }
  write_child_coverage();
  leave_child(status);
}

/// Sends `record` on the result pipe, in one write that the pipe takes whole.
void send_record(ChildRecord record) noexcept {
  // Before the record: once the runner has it, the runner may end, and this process with it.
  write_child_coverage();
  // Who sends it, asked now: a copy of this process that came this far is not the test's own.
  record.sender = getpid();
  const RecordBytes bytes = encode_record(record);
  while (write(g_result_fd, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
}

/// A check failed in a test that requires its process to end in a given way: the end would
/// carry nothing of the failure, so the process sends it now, as its record, and leaves with a
/// status no required end may name. A copy of the test's process, which has no record to send,
/// goes on.
void send_failure_and_leave(const std::string& failure) noexcept {
  if (getpid() != g_own_pid) {
    return;
  }
  flush_own_streams();
  ChildRecord record{.passed = false,
                     .elapsed = std::chrono::steady_clock::now() - g_started,
                     .sender = 0,
                     .failure = FailureKind::check};
  try {
    record.cause = cause_line(failure);
  } catch (...) {
    // No memory for the line: the record still fails the test, and the runner says "test failed".
  }
  send_record(std::move(record));
  leave_child(kRequiredEndMissedStatus);
}

/// Whether the test of this process requires an end of it.
bool requires_an_end() noexcept {
  return g_test != nullptr && g_test->required_end.kind != RequiredEnd::Kind::none;
}

/// A sanitizer reported an error in a test that requires an end: the process's own end that
/// follows (an abort, an exit status) must not pass for the one required. `line` is the failure.
void fail_by_a_sanitizers_report(std::string_view line) noexcept {
  if (requires_an_end()) {
    write_raw_line({line});
    send_failure_and_leave(std::string(line));
  }
}

void sanitizer_died() {
  fail_by_a_sanitizers_report("test failed: a sanitizer reported an error (see its report above)");
}

/// Fails `report` for what its process found after the test (a leak, a sanitizer's report): the
/// line is written to the test's output, and is the cause unless the test failed already.
void fail_after_the_test(TestReport& report, FailureKind kind, std::string_view line) {
  write_error_line(line);
  report.outcome = Outcome::failed;
  if (report.failure == FailureKind::none) {
    report.failure = kind;
    report.cause = cause_line(line);
  }
}

/// Runs the test and the checks after it: the outcome, the time and the failure's cause that the
/// record will carry.
ChildRecord record_in_child(const TestCase& test) {
  // Whatever the test starts stays below this process, even when its own parent ends first.
  become_subreaper();
  g_test = &test;
  TestCase guarded = test;
  guarded.run = &run_own_body;  // which runs `test`'s own body, or its row
  guarded.rows = {};
  TestReport report = run_test(
      guarded, /*pass_through=*/true,
      test.required_end.kind == RequiredEnd::Kind::none ? nullptr : &send_failure_and_leave);
  for (const ProcessInfo& leaked : end_leftover_processes(kLeftoverGrace)) {
    fail_after_the_test(report, FailureKind::leak, leak_line(leaked));
  }
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    fail_after_the_test(report, FailureKind::leak,
                        "test leaked memory (see LeakSanitizer's report above)");
  }
#if defined(SELFTEST_THREAD_SANITIZER)
  if (g_thread_sanitizer_reported) {
    fail_after_the_test(report, FailureKind::check,
                        "test failed: ThreadSanitizer reported it (see above)");
  }
#endif
  // A sanitizer's report may have started a symbolizer; it is not the test's, and goes unsaid.
  // Without a sanitizer nothing has run since the look above.
#if !defined(SELFTEST_ADDRESS_SANITIZER) && !defined(SELFTEST_THREAD_SANITIZER)
  if (__lsan_do_recoverable_leak_check != nullptr)
#endif
  {
    [[maybe_unused]] const auto helpers = end_leftover_processes(std::chrono::milliseconds(0));
  }
  const bool passed = report.outcome == Outcome::passed;
  return ChildRecord{.passed = passed,
                     .elapsed = report.elapsed,
                     .sender = 0,
                     .failure = passed ? FailureKind::none : report.failure,
                     .cause = passed ? std::string() : std::move(report.cause)};
}

/// What the test's process says when it failed outside the test, before the text of the
/// exception.
constexpr std::string_view kOutsideTheTest = "the test's process failed outside the test: ";

/// The record of a test's process that failed outside the test with `what`, after `elapsed`.
ChildRecord failed_outside_the_test(std::chrono::nanoseconds elapsed, const char* what) {
  ChildRecord record{
      .passed = false, .elapsed = elapsed, .sender = 0, .failure = FailureKind::check};
  try {
    record.cause = cause_line(std::string(kOutsideTheTest) + what);
  } catch (...) {
    // No memory for the line (the failure may be just that): the record still fails the test,
    // and the runner says "test failed".
  }
  return record;
}

}  // namespace

void watch_sanitizer_deaths() {
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(&sanitizer_died);
  }
#if defined(SELFTEST_ADDRESS_SANITIZER)
  using SetCallback = void (*)(void (*)());
  // g++ links AddressSanitizer and UndefinedBehaviorSanitizer as two shared libraries, each with a
  // copy of the hook of its own: each is told.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) -> int {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (!name.contains("san")) {
          return 0;
        }
        if (void* library = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD)) {
          if (void* symbol = dlsym(library, "__sanitizer_set_death_callback")) {
            SetCallback set = nullptr;
            std::memcpy(&set, &symbol, sizeof set);
            set(&sanitizer_died);
          }
          dlclose(library);
        }
        return 0;
      },
      nullptr);
#endif
}

namespace detail {

void sanitizer_reported() noexcept {
  fail_by_a_sanitizers_report("test failed: ThreadSanitizer reported it (see above)");
}

}  // namespace detail

void run_in_child(const TestCase& test, const SignalBlock& signals, int result_fd) {
  g_own_pid = getpid();
  renew_line_lock_in_child();
  // Where it cannot be registered, exit() runs the program's handlers as before.
  on_exit(exit_without_the_programs_handlers, nullptr);
  signals.release_in_child();
  const auto started = std::chrono::steady_clock::now();
  g_started = started;
  g_result_fd = result_fd;
  g_test = &test;
  ChildRecord result;
  try {
    result = record_in_child(test);
  } catch (const std::exception& exception) {
    [[maybe_unused]] ssize_t written =
        write(STDERR_FILENO, kOutsideTheTest.data(), kOutsideTheTest.size());
    written = write(STDERR_FILENO, exception.what(), std::strlen(exception.what()));
    written = write(STDERR_FILENO, "\n", 1);
    result = failed_outside_the_test(std::chrono::steady_clock::now() - started, exception.what());
  }
  flush_own_streams();
  send_record(std::move(result));
  if (requires_an_end()) {
    // Never the status of a required end, should the record be lost on its way.
    leave_child(kRequiredEndMissedStatus);
  }
}

}  // namespace runner
