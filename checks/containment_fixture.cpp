// A test executable whose tests reach past their own process (they start helpers, read standard
// input, flood their output, ignore a polite end), for the runner's tests of how it contains them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "checks/exit_status.hpp"
#include "checks/sleeping_helper.hpp"
#include "runner/check.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/record.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace contain {
namespace {

constexpr std::size_t kFloodBytes = std::size_t{512} * 1024 * 1024;

void say(const std::string& line, int fd = STDOUT_FILENO) {
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = write(fd, whole.data(), whole.size());
}

/// Starts `sleep 30` as a child and names it on `report_fd` once it runs `sleep`.
pid_t start_sleep(int report_fd = STDOUT_FILENO) {
  const pid_t pid = checks::start_sleeping_helper();
  say("started helper " + std::to_string(pid), report_fd);
  return pid;
}

[[noreturn]] void sleep_forever() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

SELFTEST_TEST()
void leaks_helper_in_group() {
  start_sleep();
}

/// The helper leaves the test's group and session, and its parent ends: a daemon's double fork.
SELFTEST_TEST()
void leaks_helper_outside_group() {
  const pid_t middle = fork();
  if (middle == 0) {
    setsid();
    start_sleep();
    _exit(0);
  }
  runner::check(middle > 0, "cannot start a helper");
  waitpid(middle, nullptr, 0);
}

/// A helper that ends on its own soon after the test returns is not a leak.
SELFTEST_TEST()
void helper_ends_soon_after() {
  const pid_t pid = fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    _exit(0);
  }
  runner::check(pid > 0, "cannot start a helper");
}

SELFTEST_TEST()
void reads_standard_input() {
  char byte = 0;
  const ssize_t got = read(STDIN_FILENO, &byte, 1);
  runner::check(got == 0, "standard input held something (read gave " + std::to_string(got) + ")");
}

void flood() {
  say("flood head");
  const std::string chunk(std::size_t{64} * 1024 - 1, 'x');
  const std::string line = chunk + "\n";
  for (std::size_t sent = 0; sent < kFloodBytes; sent += line.size()) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  say("flood tail");
}

SELFTEST_TEST()
void floods_and_passes() {
  flood();
}

SELFTEST_TEST()
void floods_and_fails() {
  flood();
  runner::fail("failed after the flood");
}

/// Ignores SIGTERM, as do a helper in its group and one outside it; all three hang.
SELFTEST_TEST()
void hangs_ignoring_sigterm() {
  std::signal(SIGTERM, SIG_IGN);
  const pid_t in_group = fork();
  if (in_group == 0) {
    sleep_forever();
  }
  say("started helper " + std::to_string(in_group));
  const pid_t outside = fork();
  if (outside == 0) {
    setsid();
    sleep_forever();
  }
  say("started helper " + std::to_string(outside));
  std::fflush(stdout);
  sleep_forever();
}

/// Four threads each start a helper and stay, still running as the test returns: their helpers
/// are children of threads other than the main one.
SELFTEST_TEST()
void forks_helpers_from_four_threads_as_it_returns() {
  static std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      start_sleep();
      ++started;
      sleep_forever();
    }).detach();
  }
  while (started.load() < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// A helper that starts another process every millisecond, so that it forks while it is killed.
SELFTEST_TEST()
void leaves_a_helper_that_keeps_forking() {
  const pid_t forker = fork();
  if (forker == 0) {
    setsid();
    for (int i = 0; i < 1000; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        say("started helper " + std::to_string(getpid()));
        sleep_forever();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sleep_forever();
  }
  runner::check(forker > 0, "cannot start a helper");
  say("started helper " + std::to_string(forker));
}

/// The descriptors that the program had before the run, beyond its standard streams: its own,
/// which its tests may share.
std::vector<int>& program_descriptors() {
  static std::vector<int> descriptors;
  return descriptors;
}

/// The descriptors open in this process beyond its standard streams, each with what it leads to.
std::vector<std::pair<int, std::string>> open_descriptors() {
  std::vector<std::pair<int, std::string>> found;
  DIR* directory = opendir("/proc/self/fd");
  runner::check(directory != nullptr, "cannot list /proc/self/fd");
  while (const dirent* entry = readdir(directory)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= STDERR_FILENO || fd == dirfd(directory)) {
      continue;
    }
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    [[maybe_unused]] const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    found.emplace_back(fd, target);
  }
  closedir(directory);
  return found;
}

/// Fails unless the only descriptor it has beyond its standard streams and the program's own is
/// its own result pipe.
void sees_only_its_own_descriptors() {
  std::vector<std::string> others;
  for (const auto& [fd, target] : open_descriptors()) {
    if (std::ranges::find(program_descriptors(), fd) == program_descriptors().end()) {
      others.push_back(std::to_string(fd) + " -> " + target);
    }
  }
  std::string shown;
  for (const std::string& other : others) {
    shown += "\n  " + other;
  }
  runner::check(others.size() == 1 && others.front().find("pipe:") != std::string::npos,
                "a test sees descriptors beyond its standard streams and its result pipe:" + shown);
}

SELFTEST_TEST()
void sees_only_its_own_descriptors_1() {
  sees_only_its_own_descriptors();
}

SELFTEST_TEST()
void sees_only_its_own_descriptors_2() {
  sees_only_its_own_descriptors();
}

/// The test's result pipe, found as the one pipe beyond its standard streams and the program's own
/// descriptors.
int result_pipe() {
  struct stat out {};
  fstat(STDOUT_FILENO, &out);
  for (int fd = STDERR_FILENO + 1; fd < 64; ++fd) {
    struct stat other {};
    if (std::ranges::find(program_descriptors(), fd) == program_descriptors().end() &&
        fstat(fd, &other) == 0 && S_ISFIFO(other.st_mode) && other.st_ino != out.st_ino) {
      return fd;
    }
  }
  runner::fail("no result pipe found");
}

/// Writes a passing record into the result pipe in the name of this process.
void send_passing_record() {
  const auto record = runner::encode_record(runner::ChildRecord{
      .passed = true, .elapsed = std::chrono::nanoseconds(1), .sender = getpid()});
  [[maybe_unused]] const ssize_t written = write(result_pipe(), record.data(), record.size());
}

/// Sends a passing record through its result pipe itself, then stays: the runner has the result,
/// and the process does not end.
SELFTEST_TEST()
void sends_a_result_and_stays() {
  send_passing_record();
  // Long enough for any runner to act; a runner that waits for the exit passes it after this.
  std::this_thread::sleep_for(std::chrono::seconds(20));
}

/// Forks a child that runs `in_child` in place of the rest of the test, waits for it, and fails
/// 200 ms later on its own: whatever the child does, the test's own failure is its report.
void fail_after_a_forked_child(void (*in_child)()) {
  const pid_t child = fork();
  if (child == 0) {
    in_child();
    return;  // leaves the test's body in a process that is not the test's own
  }
  runner::check(child > 0, "cannot fork");
  int status = 0;
  waitpid(child, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runner::fail("the test's own failure (its forked child ended with status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
}

SELFTEST_TEST()
void fails_after_its_forked_child_returns() {
  fail_after_a_forked_child([] {});
}

SELFTEST_TEST()
void fails_after_its_forked_childs_check_fails() {
  fail_after_a_forked_child([] { runner::fail("the forked child's failed check"); });
}

SELFTEST_TEST()
void fails_after_its_forked_child_sends_a_passing_record() {
  fail_after_a_forked_child([] {
    send_passing_record();
    _exit(0);
  });
}

/// A forked child writes far more into the result pipe than any record, then the test passes.
SELFTEST_TEST()
void passes_after_its_forked_child_floods_the_result_pipe() {
  const pid_t child = fork();
  if (child == 0) {
    // All of it, as long as the runner's end is open: a full pipe is waited on whatever the
    // descriptor's flags, so that the runner's memory is put to the test.
    const int fd = result_pipe();
    const std::string chunk(std::size_t{1} << 20, '\x01');
    for (std::size_t left = chunk.size() * 128; left > 0;) {
      const ssize_t written = write(fd, chunk.data(), std::min(left, chunk.size()));
      if (written > 0) {
        left -= static_cast<std::size_t>(written);
      } else if (errno == EAGAIN) {
        pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
        poll(&writable, 1, -1);
      } else if (errno != EINTR) {
        break;
      }
    }
    _exit(0);
  }
  runner::check(child > 0, "cannot fork");
  waitpid(child, nullptr, 0);
}

/// Ends its process by exit(3): none of the program's exit handlers may run in it.
SELFTEST_TEST()
void exits_with_status_3() {
  std::exit(3);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

/// Writes a line through the runner, which a forked child must be able to do whatever another
/// thread of the program held when it was forked.
SELFTEST_TEST()
void writes_a_line() {
  runner::write_line("a line through the runner");
}

/// Starts a helper, names it on standard error, and stays until it is ended.
SELFTEST_TEST()
void keeps_a_helper_until_ended() {
  start_sleep(STDERR_FILENO);
  sleep_forever();
}

/// Passes once the file named by CONTAIN_GO_FILE exists.
SELFTEST_TEST()
void passes_once_told() {
  const char* go = std::getenv("CONTAIN_GO_FILE");
  runner::check(go != nullptr, "CONTAIN_GO_FILE is not set");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(go, F_OK) != 0) {
    runner::check(std::chrono::steady_clock::now() < give_up, "never told to pass");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// Crashes with a helper in its group still running.
SELFTEST_TEST()
void aborts_leaving_a_helper() {
  start_sleep();
  std::abort();
}

SELFTEST_TEST()
void passes() {}

/// Names its process on standard error, then runs for a second of its own time: a stop while it
/// sleeps lengthens it by the stop.
SELFTEST_TEST()
void runs_a_second_in_steps() {
  say("test process " + std::to_string(getpid()), STDERR_FILENO);
  for (int step = 0; step < 20; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

extern "C" void say_sigterm_and_end(int signal) {
  constexpr std::string_view kLine = "the stopped test got SIGTERM\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kLine.data(), kLine.size());
  std::signal(signal, SIG_DFL);
  raise(signal);
}

/// Stops itself, as a test that writes to the terminal from the background is stopped; passes
/// if anyone continues it. Says on standard error when a SIGTERM reaches it: a stopped process
/// acts on one only once it is continued.
SELFTEST_TEST()
void stops_itself() {
  std::signal(SIGTERM, say_sigterm_and_end);
  raise(SIGSTOP);
}

/// Set by main before the run: a child of the program's own that ends when a byte reaches it
/// through `g_short_lived_go`, and the signal mask and SIGPIPE action that the program has.
pid_t g_short_lived = 0;
int g_short_lived_go = -1;
sigset_t g_program_mask;
/// The signals whose action the runner changes during a run, and the program's action for each.
constexpr std::array kRunnersSignals{SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
std::array<struct sigaction, kRunnersSignals.size()> g_program_actions{};

/// Tells the program's short-lived child to end, and waits until the program's SIGCHLD handler
/// has reaped it, or until it waits as a zombie for a parent that did not hear of it.
SELFTEST_TEST()
void ends_a_child_of_the_programs() {
  runner::check(g_short_lived > 0, "the program has no short-lived child");
  runner::check(write(g_short_lived_go, "x", 1) == 1, "cannot tell the child to end");
  const std::string stat = "/proc/" + std::to_string(g_short_lived) + "/stat";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream file(stat);
    std::string line;
    if (!std::getline(file, line)) {
      return;  // reaped
    }
    const std::size_t state = line.rfind(')');
    if (state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z') {
      return;  // ended, not yet reaped
    }
    runner::check(std::chrono::steady_clock::now() < give_up, "the program's child never ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// A test's process blocks the signals that the program blocked, no more, and treats SIGPIPE and
/// the job control stops as the program does.
SELFTEST_TEST()
void has_the_programs_signal_mask_and_sigpipe() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    runner::check(sigismember(&mask, signal) == sigismember(&g_program_mask, signal),
                  "signal " + std::to_string(signal) + " is " +
                      (sigismember(&mask, signal) == 1 ? "blocked" : "not blocked") +
                      " in the test, unlike in the program");
  }
  for (std::size_t i = 0; i < kRunnersSignals.size(); ++i) {
    struct sigaction action {};
    sigaction(kRunnersSignals[i], nullptr, &action);
    runner::check(action.sa_handler == g_program_actions[i].sa_handler,
                  "signal " + std::to_string(kRunnersSignals[i]) +
                      " is handled otherwise in the test than in the program");
  }
}

/// The runner's standard error as the program had it before the run (set by main): a test writes
/// there what a check waits for while the run goes on, since what it writes to its own streams
/// reaches the report only when it ends.
int g_console = -1;

/// A process that a test leaves running, in each of the shapes that a runner must find, end and
/// name. Each test names it on standard output as "started helper PID", and every other process
/// it makes as "also started PID".
enum class Shape {
  plain,          ///< `sleep`, in the test's group
  outside_group,  ///< `sleep` in a session of its own, its parent gone: a daemon's double fork
  zombie_leader,  ///< in a session of its own, its main thread ended while another runs on, as
                  ///< a daemon's main that calls pthread_exit: its leader shows as a zombie
  clone_child,    ///< made by clone() with no exit signal, without exec: a child that waitpid
                  ///< sees only when asked for every kind (__WALL)
  vfork_child,    ///< `sleep` run by a vfork child, after another vfork child, whose exec
                  ///< failed, called exit(): a slip, since only _exit is safe there
  stopped,        ///< `sleep`, stopped by SIGSTOP
  forking,        ///< in a session of its own, starting another process every few milliseconds
};

/// How the test that left it ends.
enum class End {
  passes,
  fails,                       ///< a failed check
  crashes,                     ///< abort()
  exits,                       ///< exit(3)
  times_out,                   ///< it sleeps, ignoring SIGTERM, as its helpers do
  is_interrupted,              ///< as times_out, until the run is interrupted
  sends_its_record_and_stays,  ///< a passing record, then its main thread ends and another stays
};

/// The state letter of process `pid` ('Z' when its leader has ended), or '?' when unread.
char state_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.size() > end + 2 ? line[end + 2] : '?';
}

/// Waits up to 10 s for `done()`; fails saying `what` otherwise.
template <typename Done>
void wait_until(const Done& done, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    runner::check(std::chrono::steady_clock::now() < give_up, std::string(what));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// Runs `sleep 30` from a vfork child, found at `path`. When the exec fails, the child calls
/// exit(), a common slip: only _exit is safe in a vfork child, which shares the test's memory.
pid_t vfork_sleep(const char* path) {
  const pid_t pid = vfork();
  if (pid == 0) {
    execl(path, "sleep", "30", static_cast<char*>(nullptr));
    std::exit(127);  // NOLINT(concurrency-mt-unsafe): the slip itself
  }
  return pid;
}

/// The stack of the clone child, in its own copy of the test's memory.
alignas(64) char g_clone_stack[std::size_t{64} * 1024];

int wait_in_clone(void* /*unused*/) {
  for (;;) {
    pause();
  }
}

constexpr int kMostForks = 750;
constexpr std::chrono::milliseconds kForkEvery{4};

void leave_a_helper(Shape shape) {
  switch (shape) {
    case Shape::plain:
      start_sleep();
      return;
    case Shape::outside_group:
      leaks_helper_outside_group();
      return;
    case Shape::zombie_leader: {
      const pid_t daemon = fork();
      if (daemon == 0) {
        setsid();
        std::thread(sleep_forever).detach();
        // The main thread's own end, as pthread_exit() ends it, without the unwinding that would
        // take this copy out of the test's body.
        syscall(SYS_exit, 0);
      }
      runner::check(daemon > 0, "cannot start a helper");
      say("started helper " + std::to_string(daemon));
      wait_until([&] { return state_of(daemon) == 'Z'; }, "the helper's main thread never ended");
      return;
    }
    case Shape::clone_child: {
      const pid_t cloned = clone(wait_in_clone, g_clone_stack + sizeof g_clone_stack, 0, nullptr);
      runner::check(cloned > 0, "cannot clone a helper");
      say("started helper " + std::to_string(cloned));
      return;
    }
    case Shape::vfork_child: {
      const pid_t slip = vfork_sleep("/nonexistent/sleep");
      int status = 0;
      runner::check(slip > 0 && waitpid(slip, &status, 0) == slip && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 127,
                    "the vfork child whose exec failed did not exit with 127");
      const pid_t helper = vfork_sleep("/bin/sleep");
      runner::check(helper > 0, "cannot vfork a helper");
      say("started helper " + std::to_string(helper));
      return;
    }
    case Shape::stopped: {
      const pid_t stopped = start_sleep();
      kill(stopped, SIGSTOP);
      int status = 0;
      runner::check(waitpid(stopped, &status, WUNTRACED) == stopped && WIFSTOPPED(status),
                    "the helper did not stop");
      return;
    }
    case Shape::forking: {
      int ready[2];
      runner::check(pipe2(ready, O_CLOEXEC) == 0, "cannot make a pipe");
      const pid_t forker = fork();
      if (forker == 0) {
        setsid();
        close(ready[0]);
        close(ready[1]);  // the test reads the pipe's end: this process has left its group
        for (int i = 0; i < kMostForks; ++i) {
          const pid_t pid = fork();
          if (pid == 0) {
            sleep_forever();
          }
          say("also started " + std::to_string(pid));
          std::this_thread::sleep_for(kForkEvery);
        }
        sleep_forever();
      }
      close(ready[1]);
      char byte = 0;
      while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(ready[0]);
      runner::check(forker > 0, "cannot start a helper");
      say("started helper " + std::to_string(forker));
      return;
    }
  }
}

/// Leaves a helper of `shape` running, says so on the console, and ends as `end` says.
void leave_a_helper_and_end(Shape shape, End end) {
  if (end == End::times_out || end == End::is_interrupted) {
    // Its helpers inherit it: the runner ends the whole tree at the end of its grace period,
    // listed while the test's process still lives.
    std::signal(SIGTERM, SIG_IGN);
  }
  leave_a_helper(shape);
  say("a shape's test is up", g_console);
  switch (end) {
    case End::passes:
      return;
    case End::fails:
      runner::fail("the test's own check failed");
    case End::crashes:
      std::abort();
    case End::exits:
      std::exit(3);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose
    case End::times_out:
    case End::is_interrupted:
      sleep_forever();
    case End::sends_its_record_and_stays:
      send_passing_record();
      std::thread(sleep_forever).detach();
      // As in a main that calls pthread_exit(): the process stays in its other thread.
      syscall(SYS_exit, 0);
      return;
  }
}

SELFTEST_TEST()
void plain_helper_then_passes() {
  leave_a_helper_and_end(Shape::plain, End::passes);
}

SELFTEST_TEST()
void helper_outside_group_then_passes() {
  leave_a_helper_and_end(Shape::outside_group, End::passes);
}

SELFTEST_TEST()
void zombie_leader_helper_then_passes() {
  leave_a_helper_and_end(Shape::zombie_leader, End::passes);
}

SELFTEST_TEST()
void clone_helper_then_passes() {
  leave_a_helper_and_end(Shape::clone_child, End::passes);
}

SELFTEST_TEST()
void vfork_helper_then_passes() {
  leave_a_helper_and_end(Shape::vfork_child, End::passes);
}

SELFTEST_TEST()
void stopped_helper_then_passes() {
  leave_a_helper_and_end(Shape::stopped, End::passes);
}

SELFTEST_TEST()
void forking_helper_then_passes() {
  leave_a_helper_and_end(Shape::forking, End::passes);
}

SELFTEST_TEST()
void plain_helper_then_fails() {
  leave_a_helper_and_end(Shape::plain, End::fails);
}

SELFTEST_TEST()
void helper_outside_group_then_fails() {
  leave_a_helper_and_end(Shape::outside_group, End::fails);
}

SELFTEST_TEST()
void zombie_leader_helper_then_fails() {
  leave_a_helper_and_end(Shape::zombie_leader, End::fails);
}

SELFTEST_TEST()
void clone_helper_then_fails() {
  leave_a_helper_and_end(Shape::clone_child, End::fails);
}

SELFTEST_TEST()
void vfork_helper_then_fails() {
  leave_a_helper_and_end(Shape::vfork_child, End::fails);
}

SELFTEST_TEST()
void stopped_helper_then_fails() {
  leave_a_helper_and_end(Shape::stopped, End::fails);
}

SELFTEST_TEST()
void forking_helper_then_fails() {
  leave_a_helper_and_end(Shape::forking, End::fails);
}

SELFTEST_TEST()
void plain_helper_then_crashes() {
  leave_a_helper_and_end(Shape::plain, End::crashes);
}

SELFTEST_TEST()
void helper_outside_group_then_crashes() {
  leave_a_helper_and_end(Shape::outside_group, End::crashes);
}

SELFTEST_TEST()
void zombie_leader_helper_then_crashes() {
  leave_a_helper_and_end(Shape::zombie_leader, End::crashes);
}

SELFTEST_TEST()
void clone_helper_then_crashes() {
  leave_a_helper_and_end(Shape::clone_child, End::crashes);
}

SELFTEST_TEST()
void vfork_helper_then_crashes() {
  leave_a_helper_and_end(Shape::vfork_child, End::crashes);
}

SELFTEST_TEST()
void stopped_helper_then_crashes() {
  leave_a_helper_and_end(Shape::stopped, End::crashes);
}

SELFTEST_TEST()
void forking_helper_then_crashes() {
  leave_a_helper_and_end(Shape::forking, End::crashes);
}

SELFTEST_TEST()
void plain_helper_then_exits() {
  leave_a_helper_and_end(Shape::plain, End::exits);
}

SELFTEST_TEST()
void helper_outside_group_then_exits() {
  leave_a_helper_and_end(Shape::outside_group, End::exits);
}

SELFTEST_TEST()
void zombie_leader_helper_then_exits() {
  leave_a_helper_and_end(Shape::zombie_leader, End::exits);
}

SELFTEST_TEST()
void clone_helper_then_exits() {
  leave_a_helper_and_end(Shape::clone_child, End::exits);
}

SELFTEST_TEST()
void vfork_helper_then_exits() {
  leave_a_helper_and_end(Shape::vfork_child, End::exits);
}

SELFTEST_TEST()
void stopped_helper_then_exits() {
  leave_a_helper_and_end(Shape::stopped, End::exits);
}

SELFTEST_TEST()
void forking_helper_then_exits() {
  leave_a_helper_and_end(Shape::forking, End::exits);
}

SELFTEST_TEST()
void plain_helper_then_times_out() {
  leave_a_helper_and_end(Shape::plain, End::times_out);
}

SELFTEST_TEST()
void helper_outside_group_then_times_out() {
  leave_a_helper_and_end(Shape::outside_group, End::times_out);
}

SELFTEST_TEST()
void zombie_leader_helper_then_times_out() {
  leave_a_helper_and_end(Shape::zombie_leader, End::times_out);
}

SELFTEST_TEST()
void clone_helper_then_times_out() {
  leave_a_helper_and_end(Shape::clone_child, End::times_out);
}

SELFTEST_TEST()
void vfork_helper_then_times_out() {
  leave_a_helper_and_end(Shape::vfork_child, End::times_out);
}

SELFTEST_TEST()
void stopped_helper_then_times_out() {
  leave_a_helper_and_end(Shape::stopped, End::times_out);
}

SELFTEST_TEST()
void forking_helper_then_times_out() {
  leave_a_helper_and_end(Shape::forking, End::times_out);
}

SELFTEST_TEST()
void plain_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::plain, End::is_interrupted);
}

SELFTEST_TEST()
void helper_outside_group_then_is_interrupted() {
  leave_a_helper_and_end(Shape::outside_group, End::is_interrupted);
}

SELFTEST_TEST()
void zombie_leader_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::zombie_leader, End::is_interrupted);
}

SELFTEST_TEST()
void clone_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::clone_child, End::is_interrupted);
}

SELFTEST_TEST()
void vfork_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::vfork_child, End::is_interrupted);
}

SELFTEST_TEST()
void stopped_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::stopped, End::is_interrupted);
}

SELFTEST_TEST()
void forking_helper_then_is_interrupted() {
  leave_a_helper_and_end(Shape::forking, End::is_interrupted);
}

SELFTEST_TEST()
void plain_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::plain, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void helper_outside_group_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::outside_group, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void zombie_leader_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::zombie_leader, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void clone_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::clone_child, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void vfork_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::vfork_child, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void stopped_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::stopped, End::sends_its_record_and_stays);
}

SELFTEST_TEST()
void forking_helper_then_sends_its_record_and_stays() {
  leave_a_helper_and_end(Shape::forking, End::sends_its_record_and_stays);
}

/// Ignores SIGTERM and closes every descriptor it has, the runner's pipes among them, then hangs:
/// once an interrupt's kill has ended it, no pipe's end tells the runner, only SIGCHLD.
SELFTEST_TEST()
void hangs_ignoring_sigterm_without_its_pipes() {
  std::signal(SIGTERM, SIG_IGN);
  say("a test without its pipes is up", g_console);
  for (int fd = 0; fd < 1024; ++fd) {
    close(fd);
  }
  sleep_forever();
}

/// The message of the check that fails each of the tests below, after something in their output
/// that looks like a cause: the report must name this check, whatever the output holds.
constexpr std::string_view kOwnCheck = "the check that failed the test";

/// Writes `text` to standard output as it is, without a line break of its own.
void write_unbroken(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    runner::check(written > 0, "cannot write the output");
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

/// Twice a pipe's whole write: no cut of the line it starts can keep its start and its end.
constexpr std::size_t kUnbrokenBytes = 8192;

/// 8 KiB without a line break, then a failed check, whose message continues the same line.
SELFTEST_TEST()
void fails_after_a_long_unbroken_line() {
  write_unbroken(std::string(kUnbrokenBytes, 'x'));
  runner::fail(kOwnCheck);
}

/// A progress note without a line break, then a failed check, whose message continues its line.
SELFTEST_TEST()
void fails_after_unfinished_progress() {
  write_unbroken("progress 50% ");
  runner::fail(kOwnCheck);
}

/// How long the helper below waits after the test's check: within the grace that the test's
/// process gives its children to end, so that the helper writes its line and is not a leak.
constexpr std::chrono::milliseconds kSpoofDelay{20};
static_assert(kSpoofDelay * 3 <= runner::kLeftoverGrace);

/// Starts a helper that writes a line shaped like a check's message once the test's own check
/// has failed, then ends.
SELFTEST_TEST()
void fails_before_its_helper_writes_a_check_line() {
  int go[2];
  runner::check(pipe(go) == 0, "cannot make a pipe");
  const pid_t helper = fork();
  if (helper == 0) {
    close(go[1]);
    char byte = 0;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(kSpoofDelay);
    say("spoof.cpp:9: not the reason", STDERR_FILENO);
    _exit(0);
  }
  close(go[0]);
  runner::check(helper > 0, "cannot start a helper");
  close(go[1]);  // the helper's go: it writes after the check below
  runner::fail(kOwnCheck);
}

/// The length of the message of the check below: far more than a report's cause carries, and
/// within what a test's output keeps.
constexpr std::size_t kLongMessageBytes = 16384;

SELFTEST_TEST()
void fails_with_a_long_message() {
  runner::fail(std::string(kLongMessageBytes, 'y'));
}

/// The tests that the runner leaves when it is killed outright: each names its process, sets up
/// what must die with the runner, says "waiting for the runner to end" and stays.
void name_own_process() {
  say("the test's process is " + std::to_string(getpid()), STDERR_FILENO);
}

/// Becomes `sleep` in this process by way of a shell that says the cue first: after the exec no
/// code of the test's is left to say it.
[[noreturn]] void exec_sleep_for_the_runners_end() {
  execl("/bin/sh", "sh", "-c", "echo waiting for the runner to end >&2; exec sleep 300",
        static_cast<char*>(nullptr));
  _exit(127);
}

SELFTEST_TEST()
void hangs_until_the_runner_ends() {
  name_own_process();
  say("waiting for the runner to end", STDERR_FILENO);
  sleep_forever();
}

SELFTEST_TEST()
void execs_sleep_from_its_main_thread_until_the_runner_ends() {
  name_own_process();
  exec_sleep_for_the_runners_end();
}

/// The thread that execs holds no parent-death signal: that belongs to the thread that was forked.
SELFTEST_TEST()
void execs_sleep_from_a_second_thread_until_the_runner_ends() {
  name_own_process();
  std::thread(exec_sleep_for_the_runners_end).detach();
  sleep_forever();
}

SELFTEST_TEST()
void keeps_a_helper_in_its_group_until_the_runner_ends() {
  name_own_process();
  start_sleep(STDERR_FILENO);
  say("waiting for the runner to end", STDERR_FILENO);
  sleep_forever();
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/containment_fixture_table.inc"
});

}  // namespace
}  // namespace contain

namespace {

/// The children of this process, of every thread.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return children;
  }
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') {
      continue;
    }
    std::ifstream file(std::string("/proc/self/task/") + task->d_name + "/children");
    pid_t pid = 0;
    while (file >> pid) {
      children.push_back(pid);
    }
  }
  closedir(tasks);
  return children;
}

}  // namespace

namespace {

volatile std::sig_atomic_t g_heard_of_short_lived = 0;
volatile pid_t g_own_helper = 0;  // 0 once main has reaped it

/// The program's own SIGCHLD handler: reaps its short-lived child, and only that one.
extern "C" void on_programs_child(int /*signal*/) {
  const int saved_errno = errno;
  if (contain::g_short_lived > 0 && waitpid(contain::g_short_lived, nullptr, WNOHANG) > 0) {
    g_heard_of_short_lived = 1;
  }
  errno = saved_errno;
}

/// The program's exit handler: ends its own helper. Run by a test's exit(), it would end the
/// helper during the run.
void end_own_helper() {
  if (g_own_helper > 0) {
    // In a test's process, this lands in the test's output.
    const std::string line =
        "the program's exit handler ran in process " + std::to_string(getpid()) + "\n";
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    kill(g_own_helper, SIGKILL);
  }
}

/// A thread of the program's, blocked in fgets on a pipe for the whole run: it holds the lock of
/// that FILE throughout. Returns once the thread holds it.
std::thread start_blocked_reader(int (&pipe_fds)[2], std::FILE*& stream) {
  stream = pipe2(pipe_fds, O_CLOEXEC) == 0 ? fdopen(pipe_fds[0], "r") : nullptr;
  if (stream == nullptr) {
    std::perror("cannot make the blocked reader's pipe");
    std::exit(checks::exit_status::kFixtureCannotStart);  // NOLINT(concurrency-mt-unsafe): the
                                                          // fixture cannot start, before any thread
  }
  std::thread reader([stream] {
    char line[16];
    [[maybe_unused]] const char* got = std::fgets(line, sizeof line, stream);
  });
  while (ftrylockfile(stream) == 0) {
    funlockfile(stream);
    std::this_thread::yield();
  }
  return reader;
}

}  // namespace

/// Starts a helper of the program's own before the run, as a server the tests talk to or a log
/// pipe would be: the run must leave it alive, unreaped and unreported. Afterwards nothing else may
/// be left below the program, alive or waiting to be reaped. Around the run, the program has what
/// real programs have: a SIGCHLD handler of its own and a short-lived child it hears of through
/// it, a blocked signal, an exit handler; with CONTAIN_BLOCKED_READER set, a thread blocked in
/// fgets, and with CONTAIN_HAMMER_LINES set, a thread that writes lines through the runner
/// throughout.
int main(int argc, char** argv) {
  // Only where asked for: a test that starts threads in a process forked from a program with
  // threads is more than ThreadSanitizer supports.
  int reader_pipe[2] = {-1, -1};
  std::FILE* reader_stream = nullptr;
  std::thread reader;
  if (std::getenv("CONTAIN_BLOCKED_READER") != nullptr) {
    reader = start_blocked_reader(reader_pipe, reader_stream);
  }

  int go[2];
  // Close-on-exec, so that its end reaches the child once the program and its tests are gone.
  if (pipe2(go, O_CLOEXEC) != 0) {
    return checks::exit_status::kFixtureCannotStart;
  }
  contain::g_short_lived = fork();
  if (contain::g_short_lived == 0) {
    close(go[1]);
    char byte = 0;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(go[0]);
  contain::g_short_lived_go = go[1];
  struct sigaction on_child {};
  on_child.sa_handler = on_programs_child;
  sigemptyset(&on_child.sa_mask);
  on_child.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &on_child, nullptr);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  pthread_sigmask(SIG_SETMASK, nullptr, &contain::g_program_mask);
  for (std::size_t i = 0; i < contain::kRunnersSignals.size(); ++i) {
    sigaction(contain::kRunnersSignals[i], nullptr, &contain::g_program_actions[i]);
  }

  std::atomic<bool> hammering{true};
  std::thread hammer;
  if (std::getenv("CONTAIN_HAMMER_LINES") != nullptr) {
    hammer = std::thread([&hammering] {
      while (hammering.load()) {
        runner::write_error_line("hammer");
      }
    });
  }

  contain::g_console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  for (const auto& descriptor : contain::open_descriptors()) {
    contain::program_descriptors().push_back(descriptor.first);
  }
  const pid_t own = fork();
  if (own == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  g_own_helper = own;
  std::atexit(end_own_helper);
  std::fprintf(stderr, "the program's own helper is process %d\n", own);
  const int status = runner::run(contain::kTable, argc, argv);
  // Asked at once, before any later SIGCHLD lets the handler catch up.
  siginfo_t ended{};
  const bool short_lived_ended_unheard = g_heard_of_short_lived == 0 &&
                                         waitid(P_PID, static_cast<id_t>(contain::g_short_lived),
                                                &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                         ended.si_pid == contain::g_short_lived;
  hammering = false;
  if (hammer.joinable()) {
    hammer.join();
  }
  if (reader.joinable()) {
    [[maybe_unused]] const ssize_t released = write(reader_pipe[1], "\n", 1);
    reader.join();
    std::fclose(reader_stream);
    close(reader_pipe[1]);
  }
  const bool alive = own > 0 && waitpid(own, nullptr, WNOHANG) == 0;
  std::vector<pid_t> left = children_of_this_process();
  std::erase(left, own);
  std::erase(left, contain::g_short_lived);
  kill(own, SIGKILL);
  waitpid(own, nullptr, 0);
  g_own_helper = 0;
  kill(contain::g_short_lived, SIGKILL);
  waitpid(contain::g_short_lived, nullptr, 0);
  if (!alive) {
    std::fprintf(stderr, "the program's own helper %d did not outlive the run\n", own);
    return checks::exit_status::kOwnHelperDied;
  }
  for (const pid_t pid : left) {
    // What it is and how far it got ("1234 (sleep) Z ..."), for a run that left one behind.
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    std::fprintf(stderr, "the run left process %d below the program: %.80s\n", pid, stat.c_str());
  }
  if (!left.empty()) {
    return checks::exit_status::kProcessLeftBelow;
  }
  if (short_lived_ended_unheard) {
    std::fprintf(stderr, "the program's SIGCHLD handler did not hear of its child's end\n");
    return checks::exit_status::kChildEndUnheard;
  }
  return status;
}
