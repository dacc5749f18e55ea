// A process as the runner finds it below itself, and how a report names it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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

}  // namespace runner
