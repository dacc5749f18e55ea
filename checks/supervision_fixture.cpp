// A program whose tests meet the runner's supervision where the kernel hides a test's end from it:
// a tracer that holds the test's process, a test that asks to be traced, a SIGCHLD taken by a
// thread of the program's, orphans given to a thread other than the runner's, and a kernel without
// pidfds. SUPERVISE_PROGRAM chooses what the program is around the run:
//
//   plain        the run on the main thread (the default)
//   signalfd     a thread of the program's reads SIGCHLD, SIGINT and SIGTERM from a signalfd
//   main_leaves  main starts a waiting thread and the run's thread, then ends its own thread
//   no_pidfds    a seccomp filter refuses pidfd_open, as a kernel before Linux 5.3 would
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "checks/exit_status.hpp"
#include "runner/check.hpp"
#include "runner/process/process_control.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace supervise {
namespace {

using namespace std::chrono_literals;

/// The status the tests that end their own process exit with.
constexpr int kOwnExitStatus = 3;

/// The process that traces this one, 0 for none.
int tracer_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) {
      return std::atoi(line.c_str() + std::string_view("TracerPid:").size());
    }
  }
  return 0;
}

/// The program's standard error as it was before the run, which a test's own is not: a check
/// waits there for the cue that a test is under way.
int g_console = -1;

/// Says on the program's standard error that `pid`, a helper of the test's, is up.
void cue_helper(pid_t pid) {
  const std::string line = "a test's helper is up: " + std::to_string(pid) + "\n";
  [[maybe_unused]] const ssize_t written = write(g_console, line.data(), line.size());
}

/// Blocks until `fd` gives a byte, and returns it ('\0' at its end).
char read_byte(int fd) {
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

}  // namespace

/// A helper of the test's, in a session of its own and deaf to SIGTERM, traces the test's process,
/// which then ends by _exit(): the kernel shows the ended process to its tracer alone, and only
/// the tracer's end gives it back to the runner.
SELFTEST_TEST()
void traced_by_its_helper_then_exits() {
  // Where a security module lets a process trace only its descendants, the test allows it.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t test = getpid();
  int attached[2];
  runner::check(pipe(attached) == 0, "no pipe for the helper");
  const pid_t helper = fork();
  if (helper == 0) {
    setsid();
    std::signal(SIGTERM, SIG_IGN);
    const char said = ptrace(PTRACE_SEIZE, test, nullptr, nullptr) == 0 ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = write(attached[1], &said, 1);
    for (;;) {
      pause();
    }
  }
  runner::check(helper > 0, "no helper started");
  std::printf("started helper %d\n", helper);
  runner::check(read_byte(attached[0]) == 'y', "the helper cannot trace the test here");
  cue_helper(helper);
  _exit(kOwnExitStatus);
}

namespace {
volatile std::sig_atomic_t g_user_signal = 0;
}  // namespace

/// The test asks to be traced, as a check for an attached debugger does, which makes the runner
/// its tracer; every signal then stops it until the runner lets it go, the signal passed on.
SELFTEST_TEST()
void asks_to_be_traced_then_passes() {
  struct sigaction on_user {};
  on_user.sa_handler = [](int) { g_user_signal = 1; };
  sigemptyset(&on_user.sa_mask);
  sigaction(SIGUSR1, &on_user, nullptr);
  runner::check(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "cannot ask to be traced");
  // A helper's end sends the test a SIGCHLD, which it ignores; a traced process stops on it all
  // the same.
  const pid_t helper = fork();
  if (helper == 0) {
    _exit(0);
  }
  runner::check(helper > 0, "no helper started");
  runner::check(waitpid(helper, nullptr, 0) == helper, "the helper was not reaped");
  raise(SIGUSR1);
  constexpr int kLooks = 1000;
  for (int look = 0; look < kLooks && tracer_of_this_process() != 0; ++look) {
    std::this_thread::sleep_for(10ms);
  }
  runner::check(tracer_of_this_process() == 0, "the runner still traces the test");
  runner::check(g_user_signal == 1, "the signal the test stopped on did not reach it");
}

/// A thread of the test's asks to be traced, and ends: its end waits for the runner, its tracer,
/// and holds the test's process, whose own end no look at it shows.
SELFTEST_TEST()
void a_thread_asks_to_be_traced_then_the_test_passes() {
  bool asked = false;
  std::thread([&asked] { asked = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }).join();
  runner::check(asked, "the thread cannot ask to be traced");
}

/// The test asks to be traced, then becomes a shell that exits with kOwnExitStatus: after its
/// exec the kernel sends a traced process SIGTRAP, which would kill it untraced.
SELFTEST_TEST()
void asks_to_be_traced_then_execs() {
  runner::check(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "cannot ask to be traced");
  const std::string exit_status = "exit " + std::to_string(kOwnExitStatus);
  execl("/bin/sh", "sh", "-c", exit_status.c_str(), static_cast<char*>(nullptr));
  runner::fail("cannot exec a shell");
}

/// The test aborts while a copy of it that it forked holds its pipes open: only the end of its own
/// process tells the runner that it is over.
SELFTEST_TEST()
void aborts_while_a_copy_holds_its_pipes() {
  const pid_t copy = fork();
  if (copy == 0) {
    std::this_thread::sleep_for(10s);
    _exit(0);
  }
  runner::check(copy > 0, "no copy forked");
  std::printf("started helper %d\n", copy);
  std::fflush(stdout);
  std::this_thread::sleep_for(100ms);
  std::abort();
}

/// The test starts a helper outside its group (a double fork with setsid), then ends its process:
/// the helper comes to the runner as its subreaper, to the first of its threads still running.
SELFTEST_TEST()
void leaves_a_helper_outside_its_group_then_exits() {
  int started[2];
  runner::check(pipe(started) == 0, "no pipe for the helper");
  const pid_t middle = fork();
  if (middle == 0) {
    setsid();
    const pid_t helper = fork();
    if (helper == 0) {
      close(started[1]);
      std::this_thread::sleep_for(60s);
      _exit(0);
    }
    [[maybe_unused]] const ssize_t written = write(started[1], &helper, sizeof helper);
    _exit(0);
  }
  runner::check(middle > 0, "no helper started");
  pid_t helper = 0;
  runner::check(read(started[0], &helper, sizeof helper) == sizeof helper, "no helper's pid");
  waitpid(middle, nullptr, 0);
  std::printf("started helper %d\n", helper);
  std::fflush(stdout);
  _exit(kOwnExitStatus);
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/supervision_fixture_table.inc"
});

}  // namespace supervise

namespace {

/// A thread of the program's that takes SIGCHLD, SIGINT and SIGTERM from a signalfd, as an event
/// loop of its own does; they race the runner for each of those signals. It says when it is up:
/// under GCC 12's AddressSanitizer a thread that is starting holds the sanitizer's locks, and a
/// test's process forked at that instant would wait on them in its leak check.
[[noreturn]] void read_signals_from_a_signalfd(std::atomic<bool>& up) {
  sigset_t taken;
  sigemptyset(&taken);
  for (const int signal : {SIGCHLD, SIGINT, SIGTERM}) {
    sigaddset(&taken, signal);
  }
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  const int fd = signalfd(-1, &taken, SFD_CLOEXEC);
  up = true;
  up.notify_one();
  for (;;) {
    signalfd_siginfo info{};
    if (fd < 0 || read(fd, &info, sizeof info) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

/// Refuses pidfd_open with ENOSYS for this process and all it starts.
bool refuse_pidfds() {
  constexpr auto kNumber = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
  constexpr auto kArch = static_cast<std::uint32_t>(offsetof(seccomp_data, arch));
  std::array<sock_filter, 6> filter{{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArch},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, AUDIT_ARCH_X86_64},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kNumber},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_pidfd_open},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  }};
  const sock_fprog program{.len = static_cast<unsigned short>(filter.size()),
                           .filter = filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         runner::open_pidfd(getpid()) == -1;
}

/// Whether a thread of this process has ended (its entry in /proc is a zombie's, or gone).
bool thread_has_ended(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) {
      const std::size_t state = line.find_first_not_of(" \t", 6);
      return state == std::string::npos || line[state] == 'Z' || line[state] == 'X';
    }
  }
  return true;
}

int g_argc = 0;
char** g_argv = nullptr;

}  // namespace

int main(int argc, char** argv) {
  supervise::g_console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const char* chosen = std::getenv("SUPERVISE_PROGRAM");
  const std::string_view program = chosen == nullptr ? "plain" : chosen;
  if (program == "signalfd") {
    static std::atomic<bool> reader_up{false};
    std::thread(read_signals_from_a_signalfd, std::ref(reader_up)).detach();
    reader_up.wait(false);
  } else if (program == "no_pidfds") {
    if (!refuse_pidfds()) {
      std::fprintf(stderr, "pidfd_open cannot be refused here\n");
      return checks::exit_status::kFixtureCannotStart;
    }
  } else if (program == "main_leaves") {
    // The waiting thread is the process's first live thread once main has ended: the kernel gives
    // it the orphans that come to the runner.
    g_argc = argc;
    g_argv = argv;
    // The run starts once main's thread is gone and the waiting thread up: under GCC 12's
    // AddressSanitizer a thread that starts or ends holds the sanitizer's locks, and a test's
    // process forked at that instant would wait on them in its leak check.
    static std::atomic<bool> waiting_up{false};
    static const pid_t main_thread = getpid();
    std::thread([] {
      waiting_up = true;
      waiting_up.notify_one();
      for (;;) {
        pause();
      }
    }).detach();
    waiting_up.wait(false);
    std::thread([] {
      while (!thread_has_ended(main_thread)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::exit(runner::run(supervise::kTable, g_argc, g_argv));
    }).detach();
    // The thread's own exit, not pthread_exit(): that unwinds main's frame, which a program that
    // links the static C++ runtime beside the shared unwinder (the coverage build) cannot do.
    syscall(SYS_exit, 0);
  } else if (program != "plain") {
    std::fprintf(stderr, "no such program: %s\n", chosen);
    return checks::exit_status::kFixtureCannotStart;
  }
  return runner::run(supervise::kTable, argc, argv);
}
