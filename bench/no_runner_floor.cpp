// The floor under the runner with none of its supervision: forks one child per test, two at a
// time, each running the same body as bench/many_tests and sending a 13-byte record (passed,
// nanoseconds, pid) down a pipe, which a plain loop reads before it reaps the child.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/scale_test.hpp"

namespace {

constexpr unsigned kTests = 1000;
constexpr unsigned kParallel = 2;
constexpr std::size_t kRecordSize = 1 + sizeof(std::int64_t) + sizeof(std::int32_t);

/// Runs the body, sends its record and leaves without running anything of the program's exit.
[[noreturn]] void run_child(int result_fd) {
  const auto start = std::chrono::steady_clock::now();
  const bool passed = scale::packs_a_binding().has_value();
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::int32_t sender = getpid();
  std::array<char, kRecordSize> record{};
  record[0] = passed ? 1 : 0;
  std::memcpy(record.data() + 1, &elapsed, sizeof elapsed);
  std::memcpy(record.data() + 1 + sizeof elapsed, &sender, sizeof sender);
  const bool sent =
      write(result_fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  _exit(sent ? 0 : 1);
}

struct Running {
  pid_t pid = -1;
  int fd = -1;
};

}  // namespace

int main() {
  std::array<Running, kParallel> running{};
  unsigned started = 0;
  unsigned failed = 0;
  unsigned active = 0;
  while (started < kTests || active > 0) {
    for (Running& slot : running) {
      if (slot.pid < 0 && started < kTests) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
          std::perror("pipe2");
          return 1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
          close(fds[0]);
          run_child(fds[1]);
        }
        if (pid < 0) {
          std::perror("fork");
          return 1;
        }
        close(fds[1]);
        slot = Running{.pid = pid, .fd = fds[0]};
        ++started;
        ++active;
      }
    }
    std::array<pollfd, kParallel> watched{};
    for (std::size_t i = 0; i < kParallel; ++i) {
      watched[i] = pollfd{.fd = running[i].fd, .events = POLLIN, .revents = 0};
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      std::perror("poll");
      return 1;
    }
    for (std::size_t i = 0; i < kParallel; ++i) {
      if (watched[i].revents == 0) {
        continue;
      }
      std::array<char, kRecordSize> record{};
      const bool whole =
          read(running[i].fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
      int status = 0;
      waitpid(running[i].pid, &status, 0);
      close(running[i].fd);
      if (!whole || record[0] != 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
      running[i] = Running{};
      --active;
    }
  }
  if (failed != 0) {
    std::fprintf(stderr, "%u of %u tests failed\n", failed, kTests);
    return 1;
  }
  return 0;
}
