// A test's own process: what it does from the fork to its exit, and the record it sends back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "runner/process/layer.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/test_case.hpp"

namespace runner {

class SignalBlock;

/// Makes every sanitizer runtime in the process fail a test that requires an end of its process
/// when it reports an error, before it ends the process its own way (an abort, an exit status,
/// either of which the test might require). Called by the runner before its first fork: the
/// children inherit it; the runner and other tests are not touched by it.
void watch_sanitizer_deaths();

/// Ends a forked child at once, with `status`, running nothing of the program's on the way.
[[noreturn]] void leave_child(int status) noexcept;

/// The exit status of a child whose own code let an exception escape: it never unwinds into the
/// frames it shares with its parent.
inline constexpr int kChildEscapedStatus = 125;

/// The exit status of a child whose parent ended before the child could ask to end with it: the
/// runner is gone, and so is the run the child was forked for. 127, as a shell says of a command
/// it could not run.
inline constexpr int kParentGoneStatus = 127;

/// The exit status of the process of a test that requires another end, once it has sent its
/// record: the test returned, or failed first. No required end may name it (the table refuses
/// 125 to 127), so that a record lost on the way can never read as the end the test required.
inline constexpr int kRequiredEndMissedStatus = 126;

/// How long a test's child waits for the processes its test started to end before it counts
/// them as leaked.
inline constexpr std::chrono::milliseconds kLeftoverGrace{100};

/// In a test's child once its test is over: waits up to `grace` for the children it left to end
/// and reaps them, then kills what is still alive below this process, found in the children of
/// every thread, round after round until the kernel says that this process has no child left
/// (or `patience` is over, for a process that cannot die). Returns what was killed; nothing at
/// all costs one system call.
[[nodiscard]] std::vector<ProcessInfo> end_leftover_processes(
    std::chrono::milliseconds grace, std::chrono::milliseconds patience = std::chrono::seconds(2));

/// The whole life of a test's child after the fork: runs the test, fails it for the processes it
/// left running (which are killed) and for a sanitizer's report, and sends the record to
/// `result_fd` (see record.hpp). The runner's signals, blocked across the fork by `signals`, are
/// released first. Whatever escapes the test's side (an exception, bad_alloc) sends a failing
/// record. Standard output is unbuffered already (see run()), so that what a test prints before it
/// crashes reaches the runner. A process that the test forks and that leaves the test's body
/// (returns, or unwinds from a failed check) ends there, without a record. A test that calls exit()
/// ends its process with that status and runs none of the program's exit handlers or static
/// destructors.
void run_in_child(const TestCase& test, const SignalBlock& signals, int result_fd);

}  // namespace runner
