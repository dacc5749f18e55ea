// A forked test child's gcov counters, in a build with coverage.
#pragma once

#include "runner/process/layer.hpp"

namespace runner {

/// In the child right after the fork: drops the counts inherited from the runner, which the
/// runner writes itself when it exits, so that the child's files add only what the child ran.
void forget_inherited_coverage() noexcept;

/// Before the child's last word to the runner: gcov writes at a normal exit only, and the child
/// leaves with _exit, so without this everything its test ran would be lost.
void write_child_coverage() noexcept;

}  // namespace runner
