#include "runner/process/child_handle.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/core/hidden_descriptors.hpp"
#include "runner/process/child_coverage.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/group_keeper.hpp"
#include "runner/process/process_control.hpp"
#include "runner/sanitizers.hpp"

namespace runner {
namespace {

/// How long the end of a handle waits for its child to go once it is killed.
constexpr std::chrono::seconds kReleasePatience{2};

void close_if_open(int& fd) noexcept {
  if (fd != -1) {
    show_to_children(fd);
    close(fd);
    fd = -1;
  }
}

/// Appends what `fd` holds now to `text`, up to about `budget` bytes; shuts `fd` (sets it to -1)
/// at the pipe's end.
template <typename Text>
void read_into(int& fd, Text& text, std::size_t budget) {
  char buffer[16384];
  for (std::size_t taken = 0; fd != -1 && taken < budget;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(std::string_view(buffer, static_cast<std::size_t>(got)));
      taken += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      return;
    } else {
      close_if_open(fd);
    }
  }
}

/// Standard input from /dev/null, so that a test reading it neither waits for the runner's input
/// nor competes for a terminal; where /dev/null cannot be opened, no standard input at all.
void detach_standard_input() noexcept {
  const int null = open("/dev/null", O_RDONLY);
  if (null < 0) {
    close(STDIN_FILENO);
  } else if (null != STDIN_FILENO) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
}

base::Error system_error(std::string what) {
  return base::Error(std::move(what) + ": " + std::generic_category().message(errno));
}

}  // namespace

base::Result<ChildHandle> ChildHandle::start(bool capture,
                                             const std::function<void(int result_fd)>& child_main) {
  // Blocking at the child's end: the test and whatever it forks share that end, and may fill the
  // pipe; the child's record then waits for the runner to read rather than being lost.
  int result_pipe[2];
  if (pipe2(result_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(system_error("cannot make a pipe for a test's result"));
  }
  int output_pipe[2] = {-1, -1};
  if (capture && pipe2(output_pipe, O_CLOEXEC) != 0) {
    const base::Error error = system_error("cannot make a pipe for a test's output");
    close(result_pipe[0]);
    close(result_pipe[1]);
    return std::unexpected(error);
  }
  const pid_t parent = getpid();
  // No fflush(nullptr) here: it waits for the lock of every open FILE, which a thread of the
  // program may hold for as long as it likes (one blocked in fgets). The runner's own streams
  // hold nothing unwritten (standard output is unbuffered in process mode, standard error always),
  // and the child never flushes what else it inherits (see run_in_child), so nothing is written
  // twice unless the test itself writes to a stream of the program's.
  const pid_t pid = fork();
  if (pid == 0) {
    tell_group_keeper_in_child(parent);
    close_hidden_descriptors();
    forget_inherited_coverage();
    // Linux ends the child with the runner, even when the runner is killed outright; where this
    // is refused, the runner's own cleanup still kills every child it knows of.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(kParentGoneStatus);
    }
    // A group of its own, so that a timeout or an interrupt reaches whatever the test started.
    setpgid(0, 0);
    detach_standard_input();
    close(result_pipe[0]);
    if (capture) {
      dup2(output_pipe[1], STDOUT_FILENO);
      dup2(output_pipe[1], STDERR_FILENO);
      close(output_pipe[0]);
      close(output_pipe[1]);
    }
    // Whatever escapes ends the child here: unwinding would run the parent's code in the child.
    try {
      child_main(result_pipe[1]);
    } catch (...) {
      constexpr std::string_view kLine =
          "the test's process ended on an exception outside the test\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kLine.data(), kLine.size());
      leave_child(kChildEscapedStatus);
    }
    leave_child(0);
  }
  if (pid < 0) {
    const base::Error error = system_error("cannot start a process for a test");
    close(result_pipe[0]);
    close(result_pipe[1]);
    if (capture) {
      close(output_pipe[0]);
      close(output_pipe[1]);
    }
    return std::unexpected(error);
  }
  // Also here, so that the group exists before the parent may signal it.
  setpgid(pid, pid);
  close(result_pipe[1]);
  const int output_fd = output_pipe[0];
  if (capture) {
    close(output_pipe[1]);
  }
  // Owned before anything here can throw, so that a failure kills and reaps the child and
  // closes both pipes. The pid is this process's child, not yet reaped, so the pidfd is surely
  // the child's.
  ChildHandle child(pid, output_fd, result_pipe[0], open_pidfd(pid));
  fcntl(result_pipe[0], F_SETFL, O_NONBLOCK);
  hide_from_children(result_pipe[0]);
  if (child.pidfd_ != -1) {
    hide_from_children(child.pidfd_);
  }
  if (output_fd != -1) {
    fcntl(output_fd, F_SETFL, O_NONBLOCK);
    hide_from_children(output_fd);
  }
  return child;
}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      result_fd_(std::exchange(other.result_fd_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_seen_(other.exit_seen_),
      output_(std::move(other.output_)),
      result_(std::move(other.result_)),
      forked_pid_(other.forked_pid_),
      reaped_elsewhere_(other.reaped_elsewhere_) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    result_fd_ = std::exchange(other.result_fd_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_seen_ = other.exit_seen_;
    output_ = std::move(other.output_);
    result_ = std::move(other.result_);
    forked_pid_ = other.forked_pid_;
    reaped_elsewhere_ = other.reaped_elsewhere_;
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  release();
}

void ChildHandle::release() noexcept {
  if (pid_ > 0) {
    signal_group(SIGKILL);
    // Waited for a while, never for good: a child that a tracer holds, or that cannot die, is
    // left to the runner's end rather than stopping it.
    const auto give_up = std::chrono::steady_clock::now() + kReleasePatience;
    auto delay = std::chrono::microseconds(50);
    for (;;) {
      const pid_t reaped = waitpid(pid_, nullptr, WNOHANG | __WALL);
      if (reaped != 0 && !(reaped < 0 && errno == EINTR)) {
        break;
      }
      if (reaped == 0 && std::chrono::steady_clock::now() >= give_up) {
        break;
      }
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::microseconds(20'000));
    }
    pid_ = -1;
  }
  close_if_open(output_fd_);
  close_if_open(result_fd_);
  close_if_open(pidfd_);
}

void ChildHandle::read_available(std::size_t budget) {
  read_into(output_fd_, output_, budget);
  read_into(result_fd_, result_, budget);
}

void ChildHandle::read_ready(int fd, std::size_t budget) {
  if (fd == pidfd_) {
    exit_seen_ = true;
  } else if (fd == output_fd_) {
    read_into(output_fd_, output_, budget);
  } else if (fd == result_fd_) {
    read_into(result_fd_, result_, budget);
  }
}

void ChildHandle::signal_group(int signal) noexcept {
  // Both sides put the child in a group of its own before anything else, and the group holds its
  // id while the child waits to be reaped; a group that is gone means the child was reaped by
  // someone else (a program's handler that waits for any child), and its pid may be another's
  // now: nothing is sent then.
  if (pid_ > 0 && !reaped_elsewhere_) {
    ::kill(-pid_, signal);
  }
}

ChildHandle::State ChildHandle::look(bool asked) noexcept {
  siginfo_t info{};
  if (pid_ <= 0 || (!asked && pidfd_ != -1 && !exit_seen_)) {
    return State{.looked = false};
  }
  // One call for both: a stop is seen at no cost beyond the look for an end. The child is forked,
  // and so ends with SIGCHLD; __WALL all the same, as every wait for a child here.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info,
             WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0) {
    // Reaped by someone else (a SIGCHLD handler of the program's that waits for any child): it
    // has ended, and try_reap() says that its status is lost.
    reaped_elsewhere_ = reaped_elsewhere_ || errno == ECHILD;
    return State{.ended = errno == ECHILD};
  }
  if (info.si_pid != pid_) {
    return State{.held_by_tracer = exit_seen_};
  }
  if (info.si_code == CLD_TRAPPED) {
    let_traced_child_go(info.si_status);
    return {};
  }
  if (info.si_code == CLD_STOPPED) {
    return State{.paused_by = info.si_status};
  }
  return State{.ended = true};
}

namespace {

/// The signal that a task this process traces, stopped on `stopped_by`, gets when it is let go:
/// the same, as if no one had traced it; but not the SIGTRAP that the kernel sends a traced
/// process after exec() (sent by the process to itself), which would kill it where untraced it
/// gets none, nor a stop signal: the runner's own pause sends SIGSTOP, and a stop passed on after
/// the runner has continued its tests would stop the test for good.
int signal_passed_on(pid_t task, pid_t process, int stopped_by) noexcept {
  siginfo_t stop{};
  if (stopped_by == SIGTRAP && ptrace(PTRACE_GETSIGINFO, task, nullptr, &stop) == 0 &&
      stop.si_code == SI_USER && stop.si_pid == process) {
    return 0;
  }
  const bool a_stop = stopped_by == SIGSTOP || stopped_by == SIGTSTP || stopped_by == SIGTTIN ||
                      stopped_by == SIGTTOU;
  return a_stop ? 0 : stopped_by;
}

/// Lets go `task`, which this process traces and which is stopped on `stopped_by`. On failure (it
/// has died since, or was let go already) a later look sees what it is then.
void detach(pid_t task, pid_t process, int stopped_by) noexcept {
  ptrace(PTRACE_DETACH, task, nullptr,
         reinterpret_cast<void*>(
             static_cast<std::intptr_t>(signal_passed_on(task, process, stopped_by))));
}

}  // namespace

void ChildHandle::let_traced_child_go(int stopped_by) noexcept {
  detach(pid_, pid_, stopped_by);
}

void ChildHandle::free_traced_tasks() noexcept {
  if (pid_ <= 0) {
    return;
  }
  // A thread of the test's that asked to be traced is this process's tracee on its own: its stop
  // is reported to no wait for the child, and its end holds the child's, which the kernel does not
  // release while a thread of it waits for its tracer. A stop that a handler of the program's
  // waited away is no longer reported at all.
  try {
    for (const pid_t task : tasks_of(pid_)) {
      siginfo_t stop{};
      if (ptrace(PTRACE_GETSIGINFO, task, nullptr, &stop) == 0) {
        detach(task, pid_, stop.si_signo);
      } else if (task != pid_) {
        siginfo_t ended{};
        // Only an ended tracee of this process's is waited for here: the child itself is not.
        static_cast<void>(
            waitid(P_PID, static_cast<id_t>(task), &ended, WEXITED | WNOHANG | __WALL));
      }
    }
  } catch (...) {
    // No memory to list the tasks with: the next deadline tries again.
  }
}

std::optional<ProcessInfo> ChildHandle::abandon() noexcept {
  std::optional<ProcessInfo> found;
  if (pid_ > 0) {
    signal_group(SIGKILL);
    try {
      found = read_process(pid_);
    } catch (...) {
      found.reset();  // no memory to read it with: it is forgotten all the same
    }
    pid_ = -1;
  }
  close_if_open(output_fd_);
  close_if_open(result_fd_);
  close_if_open(pidfd_);
  return found;
}

std::optional<ProcessEnd> ChildHandle::try_reap() {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid_, &status, WNOHANG | __WALL);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) {
    return std::nullopt;
  }
  pid_ = -1;
  // Everything the child wrote is in its pipes now; what a descendant of it may still write
  // later is not waited for.
  read_available();
  close_if_open(output_fd_);
  close_if_open(result_fd_);
  close_if_open(pidfd_);
  if (reaped < 0) {
    return ProcessEnd{.signalled = false, .code = 0, .lost = true};
  }
  return WIFSIGNALED(status) ? ProcessEnd{.signalled = true, .code = WTERMSIG(status)}
                             : ProcessEnd{.signalled = false, .code = WEXITSTATUS(status)};
}

}  // namespace runner
