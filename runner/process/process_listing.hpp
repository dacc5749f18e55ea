// The processes below a process as the runner finds them, read from /proc, or from a directory
// laid out as it is: a check stands an empty or a missing one in for a system without /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/process/layer.hpp"

namespace runner {

/// A process found under another one.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;       ///< its process group
  std::string command;   ///< its command name, as the kernel keeps it
  bool ended = false;    ///< a zombie: every thread has ended, and it waits to be reaped
  bool exiting = false;  ///< on its way out: no thread of it runs, the kernel is tearing it down
  /// When it started, in clock ticks after boot (0 when unknown): with the pid, it names this
  /// process and no later one that the kernel gives the same pid.
  std::uint64_t start_time = 0;
  bool kill_refused = false;  ///< the runner's SIGKILL was refused (EPERM): it may still run

  /// "process 1234 (sleep)", and whether its kill was refused.
  [[nodiscard]] std::string description() const;
};

/// The line that fails a test for `process`: "test leaked process 1234 (sleep), which was killed",
/// or "..., which could not be killed (the kill was refused)".
[[nodiscard]] std::string leak_line(const ProcessInfo& process);

/// Whether `a` and `b` are the same process: the same pid, started at the same time.
[[nodiscard]] bool same_process(const ProcessInfo& a, const ProcessInfo& b);

/// The directory that processes are read from: "/proc", unless a check has put another in.
[[nodiscard]] const std::string& process_root();

/// Reads processes from `root` instead while it lives (an empty directory, or one that does not
/// exist, is a system without /proc). For checks: set it before any process is started, on the
/// thread that runs the tests. Forked children inherit it.
class ProcessRootForChecks {
 public:
  explicit ProcessRootForChecks(std::string root);
  ~ProcessRootForChecks();
  ProcessRootForChecks(const ProcessRootForChecks&) = delete;
  ProcessRootForChecks& operator=(const ProcessRootForChecks&) = delete;

 private:
  std::string previous_;
};

/// Whether the processes below this one can be listed at all.
[[nodiscard]] bool processes_can_be_listed();

/// The process `pid` as its entry says now, or none when it cannot be read (gone, or no entry).
/// It has ended, or is on its way out, only when every one of its threads has: a leader thread
/// that ended while another thread runs on leaves the process alive.
[[nodiscard]] std::optional<ProcessInfo> read_process(pid_t pid);

/// The children of `parent` listed by the kernel for each of its threads (`threads`, or every
/// thread when empty), or, where the kernel keeps no such list, from the parent of every process.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent, std::span<const pid_t> threads = {});

/// The processes below those in `pending` (not these themselves), parents before children.
[[nodiscard]] std::vector<ProcessInfo> processes_below(std::vector<pid_t> pending);

/// Everything below `pid` that is still alive, parents before children.
[[nodiscard]] std::vector<ProcessInfo> alive_below(pid_t pid);

/// The thread of process `pid` that the kernel gives orphans to while `pid` is their subreaper:
/// the first of its threads, in the kernel's order, that has neither ended nor begun its exit (its
/// leader while that runs; a program's main may end its own thread and leave others running). 0
/// when none can be read.
[[nodiscard]] pid_t reaper_thread_of(pid_t pid);

/// The process that traces `pid` (a debugger, or a process that attached to it; its process, not
/// the thread that traces), 0 when none does or its entry cannot be read.
[[nodiscard]] pid_t tracer_of(pid_t pid);

/// The threads of process `pid` (its leader first), as the kernel lists them; none when its entry
/// cannot be read.
[[nodiscard]] std::vector<pid_t> tasks_of(pid_t pid);

/// Whether the process `pid` is seen on its way out (its exit has begun, and the kernel is freeing
/// what it held) or ended, all of its threads; false when it cannot be seen (gone, or no /proc).
[[nodiscard]] bool is_leaving(pid_t pid);

}  // namespace runner
