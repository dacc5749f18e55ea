#include "runner/process/process_control.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "runner/process/process_listing.hpp"
#include "runner/process/process_signal.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Reaps every child of this process that has ended; returns false once the kernel says that
/// this process has no child at all. Children of every kind: one made by clone() with no exit
/// signal, or another than SIGCHLD, is seen only with __WALL.
bool reap_ended_children() {
  for (;;) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG | __WALL);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) {
      continue;
    }
    return reaped == 0;
  }
}

}  // namespace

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

std::vector<ProcessInfo> end_leftover_processes(std::chrono::milliseconds grace,
                                                std::chrono::milliseconds patience) {
  const Clock::time_point grace_over = Clock::now() + grace;
  auto delay = 1ms;
  for (;;) {
    if (!reap_ended_children()) {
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
  while (listable && reap_ended_children()) {
    for (const ProcessInfo& process : alive_below(getpid())) {
      const bool refused = signal_process(process, SIGKILL) == Signalled::refused;
      const auto known = std::ranges::find_if(
          killed, [&](const ProcessInfo& k) { return same_process(k, process); });
      if (known == killed.end()) {
        killed.push_back(process);
        killed.back().kill_refused = refused;
      } else {
        known->kill_refused = refused;
      }
    }
    if (Clock::now() >= patience_over) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return killed;
}

std::vector<ProcessInfo> kill_tree(pid_t child) {
  ::kill(-child, SIGSTOP);
  ::kill(child, SIGSTOP);
  std::vector<ProcessInfo> tree;
  for (int round = 0; round < 16; ++round) {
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
  for (ProcessInfo& process : tree) {
    process.kill_refused = signal_process(process, SIGKILL) == Signalled::refused;
  }
  return tree;
}

}  // namespace runner
