// Ending a process tree: killing what a test left, in the runner and in the test's own process.
// Includes the pieces it is built from, which their users include alike.
#pragma once

#include "runner/process/layer.hpp"

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "runner/process/process_info.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/process/process_signal.hpp"
#include "runner/process/program_processes.hpp"
#include "runner/process/stray_attribution.hpp"
#include "runner/process/subreaper.hpp"

namespace runner {

/// Kills (SIGKILL) the processes of `processes` that are still alive, and reaps those that are
/// children of this process and have already ended; returns those that were alive, still to be
/// reaped or waited for, each marked where its kill was refused.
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
