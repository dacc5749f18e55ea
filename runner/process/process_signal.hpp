// Signalling a process found earlier without hitting a later one that the kernel gave its pid.
#pragma once

#include "runner/process/process_info.hpp"

#include "runner/process/layer.hpp"

namespace runner {

/// Sends `signal` to `process` only while it is still the process that was found: through a
/// pidfd where the kernel has them (the pid is looked up once, then checked against the start
/// time), so that a pid the kernel has since given to another process is never hit. Without
/// pidfds, `kill` after the same check.
enum class Signalled { sent, gone, refused };
Signalled signal_process(const ProcessInfo& process, int signal);

}  // namespace runner
