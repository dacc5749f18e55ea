// Whose a stray is: which test's, by its process group or its parent, or nobody's. Pure.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

#include "runner/process/process_info.hpp"

#include "runner/process/layer.hpp"

namespace runner {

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

}  // namespace runner
