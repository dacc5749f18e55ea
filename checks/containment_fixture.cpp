// A test executable whose tests reach past their own process (they start helpers, read standard
// input, flood their output, ignore a polite end), for the runner's tests of how it contains them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
#include <thread>
#include <utility>
#include <vector>

#include "runner/check.hpp"
#include "runner/process/child_main.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace contain {
namespace {

constexpr std::size_t kFloodBytes = std::size_t{512} * 1024 * 1024;

void say(const std::string& line) {
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, whole.data(), whole.size());
}

/// Starts `sleep 30` as a child and names it once it runs `sleep` (a pipe that closes on exec says
/// so), so that whoever finds it finds it under that name.
pid_t start_sleep() {
  int exec_done[2];
  runner::check(pipe2(exec_done, O_CLOEXEC) == 0, "cannot make a pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(exec_done[1]);
  char byte = 0;
  while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(exec_done[0]);
  runner::check(pid > 0, "cannot start a helper");
  say("started helper " + std::to_string(pid));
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

/// Sends a passing record through its result pipe itself, then stays: the runner has the result,
/// and the process does not end.
SELFTEST_TEST()
void sends_a_result_and_stays() {
  struct stat out {};
  fstat(STDOUT_FILENO, &out);
  for (int fd = STDERR_FILENO + 1; fd < 64; ++fd) {
    struct stat other {};
    if (fstat(fd, &other) == 0 && S_ISFIFO(other.st_mode) && other.st_ino != out.st_ino) {
      std::array<char, runner::ChildRecord::kSize> record{};
      record[0] = 1;
      [[maybe_unused]] const ssize_t written = write(fd, record.data(), record.size());
    }
  }
  // Long enough for any runner to act; a runner that waits for the exit passes it after this.
  std::this_thread::sleep_for(std::chrono::seconds(20));
}

/// Crashes with a helper in its group still running.
SELFTEST_TEST()
void aborts_leaving_a_helper() {
  start_sleep();
  std::abort();
}

SELFTEST_TEST()
void passes() {}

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

/// Starts a helper of the program's own before the run, as a server the tests talk to or a log
/// pipe would be: the run must leave it alive, unreaped and unreported. Afterwards nothing else may
/// be left below the program, alive or waiting to be reaped.
int main(int argc, char** argv) {
  for (const auto& descriptor : contain::open_descriptors()) {
    contain::program_descriptors().push_back(descriptor.first);
  }
  const pid_t own = fork();
  if (own == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::fprintf(stderr, "the program's own helper is process %d\n", own);
  const int status = runner::run(contain::kTable, argc, argv);
  const bool alive = own > 0 && waitpid(own, nullptr, WNOHANG) == 0;
  std::vector<pid_t> left = children_of_this_process();
  std::erase(left, own);
  kill(own, SIGKILL);
  waitpid(own, nullptr, 0);
  if (!alive) {
    std::fprintf(stderr, "the program's own helper %d did not outlive the run\n", own);
    return 3;
  }
  for (const pid_t pid : left) {
    std::fprintf(stderr, "the run left process %d below the program\n", pid);
  }
  return left.empty() ? status : 4;
}
