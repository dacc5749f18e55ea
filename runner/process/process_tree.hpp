// The processes that a test leaves behind: finding them under a process, and ending them.
#pragma once

#include "runner/process/layer.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace runner {

/// A process found under another one.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;       ///< its process group
  std::string command;   ///< its command name, as the kernel keeps it
  bool ended = false;    ///< a zombie: it has ended and waits to be reaped
  bool exiting = false;  ///< on its way out: the kernel is tearing it down
  /// When it started, in clock ticks after boot (0 when unknown): with the pid, it names this
  /// process and no later one that the kernel gives the same pid.
  std::uint64_t start_time = 0;

  /// "process 1234 (sleep)".
  [[nodiscard]] std::string description() const;
};

/// The line that fails a test for `process`: "test leaked process 1234 (sleep), which was killed".
[[nodiscard]] std::string leak_line(const ProcessInfo& process);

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

/// Sends `signal` to `process` only while it is still the process that was found: through a
/// pidfd where the kernel has them (the pid is looked up once, then checked against the start
/// time), so that a pid the kernel has since given to another process is never hit. Without
/// pidfds, `kill` after the same check. Returns whether the signal was sent.
bool signal_process(const ProcessInfo& process, int signal);

/// The processes of the program that runs the tests, which are not the runner's to end: those
/// in its own process group, and the children it had when the run began, with all below them.
struct ProgramProcesses {
  pid_t group = 0;
  std::vector<ProcessInfo> present;  ///< children of the program when the run began

  /// Whether `child`, a child of this process, is the program's own.
  [[nodiscard]] bool owns(const ProcessInfo& child) const;
};

/// The program's own processes as they are now, before any test starts.
[[nodiscard]] ProgramProcesses program_processes_now();

/// The processes below this one that are neither one of `known` (the tests' own children) nor
/// the program's own, with what is below them, parents before children: the orphans that came
/// to this process as its subreaper. Reads the children of the calling thread and of the main
/// thread, where orphans go.
[[nodiscard]] std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known,
                                                              const ProgramProcesses& program);

/// Whether the process `pid` is seen on its way out (its exit has begun, and the kernel is freeing
/// what it held) or ended; false when it cannot be seen (gone, or no /proc).
[[nodiscard]] bool is_leaving(pid_t pid);

/// Everything below `pid` that is still alive, parents before children.
[[nodiscard]] std::vector<ProcessInfo> alive_below(pid_t pid);

/// Orphans split by whose they are.
struct Leftovers {
  std::vector<std::vector<ProcessInfo>> of_test;  ///< for each of the groups asked for, in order
  std::vector<ProcessInfo> untraced;              ///< traced to none of them
};

/// Whose the `strays` (parents before children) are, found once the test children that led the
/// process groups `groups` have ended: a stray is a test's when it is in that test's group or
/// below one of that test's strays; otherwise it is untraced, whichever child ended beside it.
/// Processes that have ended are nobody's leak.
[[nodiscard]] Leftovers attribute_strays(const std::vector<ProcessInfo>& strays,
                                         std::span<const pid_t> groups);

/// Kills (SIGKILL) the processes of `processes` that are still alive, and reaps those that are
/// children of this process and have already ended; returns those that were alive, still to be
/// reaped or waited for.
std::vector<ProcessInfo> kill_processes(const std::vector<ProcessInfo>& processes);

/// Whether `process` is gone for this process: reaped here now if it is a child that has ended,
/// or ended and someone else's to reap, or no longer there.
[[nodiscard]] bool finished_with(const ProcessInfo& process);

/// In a test's child once its test is over: waits up to `grace` for the children it left to end
/// and reaps them, then kills what is still alive below this process, found in the children of
/// every thread, round after round until the kernel says that this process has no child left
/// (or `patience` is over, for a process that cannot die). Returns what was killed; nothing at
/// all costs one system call.
[[nodiscard]] std::vector<ProcessInfo> end_leftover_processes(
    std::chrono::milliseconds grace, std::chrono::milliseconds patience = std::chrono::seconds(2));

/// Freezes then kills a running test's whole tree: SIGSTOP to its group and to every process
/// below `child` (a stopped process cannot fork, so the listing is repeated until it finds
/// nothing new), then SIGKILL to all of them. Returns what was alive below `child`.
[[nodiscard]] std::vector<ProcessInfo> kill_tree(pid_t child);

}  // namespace runner
