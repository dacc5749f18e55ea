// The floor under the runner with none of its supervision: forks one child per test, two at a
// time, each running the same body as bench/many_tests and sending a 13-byte record (passed,
// nanoseconds, pid) down a pipe, which a plain loop reads before it reaps the child.
//
// Built with FLOOR_WITH_RUNNER_CALLS (bench/floor_with_runner_calls), the same loop also makes the
// system calls the runner makes for a test, on both sides of the fork, with none of the runner's
// code or memory: what lies between it and the runner is the runner's own work.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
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
  int output_fd = -1;
};

#if defined(FLOOR_WITH_RUNNER_CALLS)
constexpr bool kRunnerCalls = true;
#else
constexpr bool kRunnerCalls = false;
#endif

/// The calls of the runner's child before the test: its output into a pipe, the end with its
/// parent, a group of its own, standard input from /dev/null, the program's actions for the eight
/// signals it puts back, the program's mask, the subreaper; and after it, the look for leftovers.
void make_the_runners_child_calls(int output_fd) {
  dup2(output_fd, STDOUT_FILENO);
  dup2(output_fd, STDERR_FILENO);
  close(output_fd);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  (void)getppid();
  setpgid(0, 0);
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  close(null);
  (void)getpid();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (const int number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    sigaction(number, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  (void)getpid();
  waitpid(-1, nullptr, WNOHANG | __WALL);
  (void)getpid();
}

/// The calls of the runner at a test's end: the look at the child, the listing of its own
/// children, the rest of the output, the kill of the test's group.
void make_the_runners_calls_at_the_end(Running& test) {
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(test.pid), &info, WEXITED | WNOWAIT | __WALL);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
  const int listing = open(path, O_RDONLY | O_CLOEXEC);
  std::array<char, 4096> buffer{};
  while (read(listing, buffer.data(), buffer.size()) > 0) {
  }
  close(listing);
  while (read(test.output_fd, buffer.data(), buffer.size()) > 0) {
  }
  close(test.output_fd);
  kill(-test.pid, SIGKILL);
}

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
        int output[2] = {-1, -1};
        sigset_t all{};
        sigset_t mask{};
        if (kRunnerCalls) {
          pipe2(output, O_CLOEXEC);
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, &mask);
          (void)getpid();
        }
        const pid_t pid = fork();
        if (pid == 0) {
          close(fds[0]);
          if (kRunnerCalls) {
            close(output[0]);
            make_the_runners_child_calls(output[1]);
          }
          run_child(fds[1]);
        }
        if (pid < 0) {
          std::perror("fork");
          return 1;
        }
        close(fds[1]);
        slot = Running{.pid = pid, .fd = fds[0], .output_fd = output[0]};
        if (kRunnerCalls) {
          setpgid(pid, pid);
          close(output[1]);
          fcntl(fds[0], F_SETFL, O_NONBLOCK);
          fcntl(output[0], F_SETFL, O_NONBLOCK);
          pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        }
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
      if (kRunnerCalls) {
        make_the_runners_calls_at_the_end(running[i]);
      }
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
