// The operating system's hand on processes found below the runner: signalling one without hitting
// a later process that the kernel gave its pid, killing a list or a whole tree, reaping, and
// keeping orphans below this process (Linux's child subreaper).
#pragma once

#include <sys/types.h>

#include <vector>

#include "runner/process/layer.hpp"
#include "runner/process/process_listing.hpp"

namespace runner {

/// What became of a signal sent to a process found earlier.
enum class Signalled { sent, gone, refused };

/// Sends `signal` to `process` only while it is still the process that was found: through a
/// pidfd where the kernel has them (the pid is looked up once, then checked against the start
/// time), so that a pid the kernel has since given to another process is never hit. Without
/// pidfds, `kill` after the same check.
Signalled signal_process(const ProcessInfo& process, int signal);

/// A pidfd of `pid` (close-on-exec), or -1 where the kernel gives none (before Linux 5.3, or
/// refused by a filter of the system's): the caller then does without.
[[nodiscard]] int open_pidfd(pid_t pid) noexcept;

/// Kills (SIGKILL) the processes of `processes` that are still alive, and reaps those that are
/// children of this process and have already ended; returns those that were alive, still to be
/// reaped or waited for, each marked where its kill was refused.
std::vector<ProcessInfo> kill_processes(const std::vector<ProcessInfo>& processes);

/// Freezes then kills a running test's whole tree: SIGSTOP to its group and to every process
/// below `child` (a stopped process cannot fork, so the listing is repeated until it finds
/// nothing new), then SIGKILL to all of them. Returns what was alive below `child`.
[[nodiscard]] std::vector<ProcessInfo> kill_tree(pid_t child);

/// Reaps every child of this process that has ended and that `which` names (as waitpid's first
/// argument: -1 for any child, -group for a process group); returns false once the kernel says
/// that no such child is left at all, alive or ended. Children of every kind: one made by clone()
/// with no exit signal, or another than SIGCHLD, is seen only with __WALL.
bool reap_ended(pid_t which);

/// Whether `process` is gone for this process: reaped here now if it is a child that has ended,
/// or ended and someone else's to reap, or no longer there.
[[nodiscard]] bool finished_with(const ProcessInfo& process);

/// Makes this process the reaper of its orphaned descendants (Linux), so that whatever a test
/// starts stays below it even when its own parent ends; puts back the previous setting when it
/// ends. Where the call is refused, orphans go to init as usual and only the process groups
/// contain a test.
class SubreaperScope {
 public:
  SubreaperScope() noexcept;
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;

 private:
  int previous_ = 0;
  bool set_ = false;
};

/// Makes the calling process a subreaper for the rest of its life (a test's child calls it).
void become_subreaper() noexcept;

}  // namespace runner
