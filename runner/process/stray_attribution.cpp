/*
 * Splits strays, listed parents before children, among the tests that led the given process
 * groups: a stray goes to a test by its group or through its parent's owner, else to untraced.
 * Ended processes are dropped only once every stray has been placed.
 */
#include "runner/process/stray_attribution.hpp"

#include <algorithm>
#include <utility>

namespace runner {

Leftovers attribute_strays(const std::vector<ProcessInfo>& strays, std::span<const pid_t> groups) {
  constexpr auto kNobody = static_cast<std::size_t>(-1);
  Leftovers leftovers;
  leftovers.of_test.resize(groups.size());
  std::vector<std::pair<pid_t, std::size_t>> owners;  // each stray's test, parents first
  for (const ProcessInfo& stray : strays) {
    // The group's position in `groups`, or groups.size() when absent: with groups {40, 52}, a
    // stray in group 52 gets owner 1.
    std::size_t owner =
        static_cast<std::size_t>(std::ranges::find(groups, stray.group) - groups.begin());
    if (owner == groups.size()) {
      // Finds the parent only if it came earlier in `strays`; otherwise the stray is untraced.
      const auto parent =
          std::ranges::find(owners, stray.parent, &std::pair<pid_t, std::size_t>::first);
      owner = parent != owners.end() ? parent->second : kNobody;
    }
    owners.emplace_back(stray.pid, owner);
    (owner == kNobody ? leftovers.untraced : leftovers.of_test[owner]).push_back(stray);
  }
  // Only now, so that what is below an ended parent is still traced through it.
  const auto ended = [](const ProcessInfo& process) { return process.ended; };
  for (std::vector<ProcessInfo>& of_test : leftovers.of_test) {
    std::erase_if(of_test, ended);
  }
  std::erase_if(leftovers.untraced, ended);
  return leftovers;
}

}  // namespace runner
