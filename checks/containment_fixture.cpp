// A test executable whose tests reach past their own process (they start helpers, read standard
// input, flood their output, ignore a polite end), for the runner's tests of how it contains them.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace contain {
namespace {

constexpr std::size_t kFloodBytes = std::size_t{512} * 1024 * 1024;

void say(const std::string& line) {
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, whole.data(), whole.size());
}

/// Starts `sleep 30` as a child and names it.
pid_t start_sleep() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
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

SELFTEST_TEST()
void passes() {}

constexpr auto kTable = runner::sorted_tests({
#include "checks/containment_fixture_table.inc"
});

}  // namespace
}  // namespace contain

int main(int argc, char** argv) {
  return runner::run(contain::kTable, argc, argv);
}
