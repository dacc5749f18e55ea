// The embedding program's own processes, which are not the runner's to end, and the strays
// below the runner that are not theirs.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

#include "runner/process/process_info.hpp"

#include "runner/process/layer.hpp"

namespace runner {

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

}  // namespace runner
