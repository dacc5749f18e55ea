#include "runner/process/process_control.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

namespace runner {
namespace {

/// Whether the process with `process`'s pid is still that process.
bool still_the_same(const ProcessInfo& process) {
  const std::optional<ProcessInfo> now = read_process(process.pid);
  return now && (process.start_time == 0 || now->start_time == process.start_time);
}

Signalled outcome_of(long call) {
  if (call == 0) {
    return Signalled::sent;
  }
  return errno == EPERM ? Signalled::refused : Signalled::gone;
}

}  // namespace

int open_pidfd(pid_t pid) noexcept {
#if defined(SYS_pidfd_open)
  // A pidfd is close-on-exec from its making.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  static_cast<void>(pid);
  errno = ENOSYS;
  return -1;
#endif
}

Signalled signal_process(const ProcessInfo& process, int signal) {
#if defined(SYS_pidfd_send_signal)
  const int fd = open_pidfd(process.pid);
  if (fd >= 0) {
    // The descriptor holds whichever process had the pid when it was opened; once the start time
    // says that this is the one found, the signal reaches it or nothing.
    const Signalled sent = still_the_same(process)
                               ? outcome_of(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0))
                               : Signalled::gone;
    close(fd);
    return sent;
  }
  if (errno == ESRCH) {
    return Signalled::gone;
  }
#endif
  // No pidfds here: checked just before it is sent, a pid taken again in between is still hit.
  return still_the_same(process) ? outcome_of(::kill(process.pid, signal)) : Signalled::gone;
}

bool reap_ended(pid_t which) {
  for (;;) {
    const pid_t reaped = waitpid(which, nullptr, WNOHANG | __WALL);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) {
      continue;
    }
    return reaped == 0;
  }
}

bool finished_with(const ProcessInfo& process) {
  const std::optional<ProcessInfo> now = read_process(process.pid);
  if (!now || (process.start_time != 0 && now->start_time != process.start_time)) {
    return true;  // gone, and its pid perhaps another's by now
  }
  if (now->parent == getpid()) {
    // A child of this process: its pid stays its own until it is reaped here.
    return now->ended && waitpid(process.pid, nullptr, WNOHANG | __WALL) == process.pid;
  }
  return now->ended;  // its parent's to reap
}

std::vector<ProcessInfo> kill_processes(const std::vector<ProcessInfo>& processes) {
  std::vector<ProcessInfo> dying;
  for (const ProcessInfo& process : processes) {
    if (process.ended) {
      if (process.parent == getpid()) {
        waitpid(process.pid, nullptr, WNOHANG | __WALL);
      }
      continue;
    }
    dying.push_back(process);
    dying.back().kill_refused = signal_process(process, SIGKILL) == Signalled::refused;
  }
  return dying;
}

std::vector<ProcessInfo> kill_tree(pid_t child) {
  ::kill(-child, SIGSTOP);
  ::kill(child, SIGSTOP);
  // A tree that keeps growing faster than it can be listed is given up on after this many
  // listings: what is left unstopped is killed below all the same, and the rest is the strays'.
  constexpr int kMostListings = 16;
  std::vector<ProcessInfo> tree;
  for (int round = 0; round < kMostListings; ++round) {
    bool found_new = false;
    for (const ProcessInfo& process : alive_below(child)) {
      if (std::ranges::none_of(tree,
                               [&](const ProcessInfo& t) { return same_process(t, process); })) {
        signal_process(process, SIGSTOP);
        tree.push_back(process);
        found_new = true;
      }
    }
    if (!found_new) {
      break;
    }
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  return kill_processes(tree);
}

SubreaperScope::SubreaperScope() noexcept {
  if (prctl(PR_GET_CHILD_SUBREAPER, &previous_) == 0) {
    set_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
}

SubreaperScope::~SubreaperScope() {
  if (set_) {
    prctl(PR_SET_CHILD_SUBREAPER, previous_);
  }
}

void become_subreaper() noexcept {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

}  // namespace runner
