// A program that meets a signal at a moment of its run, with the action for it that its
// environment asks for, for the runner's tests of how a run ends whatever signal comes:
//   SIGNAL_NUMBER       the signal
//   SIGNAL_ACTION       default, ignored, handled or blocked: the program's own, set before the run
//   SIGNAL_BEFORE_RUN   set: the program sends the signal to itself just before the run
//   SIGNAL_TEST_WAITS   long: a test that meets the signal waits to be ended by the runner;
//                       otherwise it passes a moment later
//   SIGNAL_GO_FILE      the file whose making lets sig::passes_once_told pass
//   SIGNAL_PROGRAM_CHILD  set: the program has a child of its own that ends during the run, and
//                       says after the run whether it waits to be reaped
//   SIGNAL_FORK_DURING_RUN  set: a thread of the program's forks during the run, and says after
//                       it whether the child had the program's action for SIGINT
// Its tests say on the program's standard error when they are ready for the signal ("test is
// waiting") and which helpers they started ("started helper PID"); after a run that returns, the
// program says what became of the signal ("after the run: pending=0|1 handled=N blocked=0|1").
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "checks/exit_status.hpp"
#include "checks/sleeping_helper.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"

namespace signal_fixture {
namespace {

/// The failing tests that keep the runner writing its report files after the last test.
constexpr std::size_t kBytesEach = std::size_t{1024} * 1024;

/// The program's standard error, kept under another number before the run: the tests' own
/// standard error is captured, and the check reads its cues here.
int g_cue_fd = STDERR_FILENO;

volatile std::sig_atomic_t g_handled = 0;

extern "C" void count_signal(int /*signal*/) {
  g_handled = g_handled + 1;
}

void cue(const std::string& line) {
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = write(g_cue_fd, whole.data(), whole.size());
}

int signal_number() {
  const char* number = std::getenv("SIGNAL_NUMBER");
  return number != nullptr ? std::atoi(number) : 0;
}

/// Starts `sleep 30` in the test's process group and names it on the cue descriptor once it runs.
pid_t start_helper() {
  const pid_t pid = checks::start_sleeping_helper();
  cue("started helper " + std::to_string(pid));
  return pid;
}

/// Waits to be ended by the runner's interrupt, when the run is expected to stop; else passes a
/// moment later, its helper ended.
void wait_then_pass(pid_t helper) {
  const char* waits = std::getenv("SIGNAL_TEST_WAITS");
  const bool long_wait = waits != nullptr && std::string_view(waits) == "long";
  std::this_thread::sleep_for(long_wait ? std::chrono::seconds(20)
                                        : std::chrono::milliseconds(100));
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  runner::check(!long_wait, "the runner's interrupt never came");
}

/// Sends the signal to the runner itself.
void by_the_test_to_its_parent() {
  const pid_t helper = start_helper();
  cue("test is waiting");
  kill(getppid(), signal_number());
  wait_then_pass(helper);
}

/// Waits for a signal that the check sends to the runner.
void during_a_test() {
  const pid_t helper = start_helper();
  cue("test is waiting");
  wait_then_pass(helper);
}

void passes() {}

/// Says on the program's standard error which of a test harness's variables its process has.
void says_which_harness_variables_it_sees() {
  std::string seen = "harness variables seen:";
  for (const char* name : {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE",
                           "XML_OUTPUT_FILE", "TESTBRIDGE_TEST_ONLY", "TEST_PREMATURE_EXIT_FILE",
                           "TEST_UNDECLARED_OUTPUTS_DIR", "TEST_TMPDIR"}) {
    if (std::getenv(name) != nullptr) {
      seen += std::string(" ") + name;
    }
  }
  cue(seen);
}

/// Aborts, its helper holding its output pipe open: only SIGCHLD tells the runner that it ended.
void aborts_leaving_a_helper() {
  start_helper();
  std::abort();
}

/// Passes a moment after the file that SIGNAL_GO_FILE names exists (the check has closed the
/// console).
void passes_once_told() {
  cue("test is waiting");
  const char* go = std::getenv("SIGNAL_GO_FILE");
  runner::check(go != nullptr, "SIGNAL_GO_FILE is not set");
  for (int waited = 0; access(go, F_OK) != 0 && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Wakes the runner while this test still runs: it finds its console closed.
  const std::string_view told = "told\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, told.data(), told.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

/// Writes 1 MiB and fails, so that the report files take a while to write once the tests are
/// over; the last one says so when it is over.
template <bool kLast>
void writes_a_mebibyte_and_fails() {
  const std::string text(kBytesEach, 'x');
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (kLast) {
    cue("last test is over");
  }
  runner::fail("failed after its mebibyte");
}

/// How many tests write 1 MiB and fail: with their output in both report files, the runner
/// writes for a good part of a second after the last test is over.
constexpr std::size_t kFailures = 24;

/// A descriptor with this file for its place (the reports name it).
constexpr runner::TestCase here(std::string_view name, runner::TestFunction run,
                                std::source_location at = std::source_location::current()) {
  return runner::TestCase{.name = name,
                          .run = run,
                          .location = {.file = at.file_name(),
                                       .line = at.line(),
                                       .column = 1,
                                       .end_line = at.line(),
                                       .end_column = 2}};
}

/// "sig::fails_00" to "sig::fails_23", one after another.
constexpr std::string_view kFailPrefix = "sig::fails_";
constexpr std::size_t kFailName = kFailPrefix.size() + 2;
constexpr auto kFailNames = [] {
  std::array<char, kFailures * kFailName> names{};
  for (std::size_t i = 0; i < kFailures; ++i) {
    char* name = names.data() + i * kFailName;
    std::ranges::copy(kFailPrefix, name);
    name[kFailName - 2] = static_cast<char>('0' + i / 10);
    name[kFailName - 1] = static_cast<char>('0' + i % 10);
  }
  return names;
}();

constexpr auto kTable = [] {
  std::array<runner::TestCase, kFailures + 7> table{};
  std::size_t next = 0;
  table[next++] =
      here("sig::aborts_leaving_a_helper", runner::test_function<&aborts_leaving_a_helper>);
  table[next++] =
      here("sig::by_the_test_to_its_parent", runner::test_function<&by_the_test_to_its_parent>);
  table[next++] = here("sig::during_a_test", runner::test_function<&during_a_test>);
  for (std::size_t i = 0; i < kFailures; ++i) {
    table[next++] =
        here(std::string_view(kFailNames.data() + i * kFailName, kFailName),
             i + 1 < kFailures ? runner::test_function<&writes_a_mebibyte_and_fails<false>>
                               : runner::test_function<&writes_a_mebibyte_and_fails<true>>);
  }
  table[next++] = here("sig::passes", runner::test_function<&passes>);
  table[next++] = here("sig::passes_once_told", runner::test_function<&passes_once_told>);
  table[next++] = here("sig::says_which_harness_variables_it_sees",
                       runner::test_function<&says_which_harness_variables_it_sees>);
  table[next] = here("sig::was_ignored", runner::test_function<&passes>);
  table[next++].ignored = true;
  return table;
}();
static_assert(runner::is_sorted_by_name(kTable));

/// Sets the program's action for `signal` as `action` names it; false where it cannot be had.
bool set_action(int signal, std::string_view action) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  struct sigaction wanted {};
  sigemptyset(&wanted.sa_mask);
  if (action == "default") {
    // A sanitizer's runtime may handle the faults already; that is not this program's default.
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  }
  if (action == "blocked") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread yet, before its run
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
  }
  wanted.sa_handler = action == "ignored" ? SIG_IGN : count_signal;
  return sigaction(signal, &wanted, nullptr) == 0;
}

}  // namespace
}  // namespace signal_fixture

int main(int argc, char** argv) {
  using namespace signal_fixture;
  g_cue_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  const int signal = signal_number();
  const char* action = std::getenv("SIGNAL_ACTION");
  if (signal > 0) {
    if (!set_action(signal, action != nullptr ? action : "default")) {
      cue("the action asked for cannot be had here");
      return checks::exit_status::kActionUnavailable;
    }
    if (std::getenv("SIGNAL_BEFORE_RUN") != nullptr) {
      kill(getpid(), signal);
    }
  }
  // A child of the program's own that ends during the run.
  pid_t own_child = 0;
  if (std::getenv("SIGNAL_PROGRAM_CHILD") != nullptr) {
    own_child = fork();
    if (own_child == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      _exit(0);
    }
  }
  // A thread of the program's that forks during the run: its child says whether SIGINT's action
  // there is the program's (its default) by its exit status. The thread is up before the run and
  // ends after it: under GCC 12's AddressSanitizer a thread that starts or ends takes the
  // sanitizer's locks, and a test's process forked at that instant would wait on them in its leak
  // check (a hazard of that sanitizer, not of the runner, which the runner cannot lift).
  std::thread forker;
  int forked_status = -1;
  std::atomic<bool> forker_up{false};
  std::atomic<bool> run_over{false};
  if (std::getenv("SIGNAL_FORK_DURING_RUN") != nullptr) {
    forker = std::thread([&forked_status, &forker_up, &run_over] {
      forker_up = true;
      forker_up.notify_one();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const pid_t pid = fork();
      if (pid == 0) {
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        _exit((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      forked_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      run_over.wait(false);
    });
    forker_up.wait(false);
  }
  const int status = runner::run(kTable, argc, argv);
  if (forker.joinable()) {
    run_over = true;
    run_over.notify_one();
    forker.join();
    cue(forked_status == 0 ? "the program's fork had the program's actions"
                           : "the program's fork had another action for SIGINT");
  }
  if (own_child > 0) {
    const pid_t reaped = waitpid(own_child, nullptr, WNOHANG | __WALL);
    cue(reaped == own_child ? "the program's own child: ended, to be reaped"
        : reaped == 0       ? "the program's own child: still running"
                            : "the program's own child: reaped already");
  }
  if (signal > 0) {
    sigset_t pending;
    sigset_t blocked;
    sigpending(&pending);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only reads the mask, its threads joined
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    cue("after the run: pending=" + std::to_string(sigismember(&pending, signal)) + " handled=" +
        std::to_string(g_handled) + " blocked=" + std::to_string(sigismember(&blocked, signal)));
  }
  return status;
}
