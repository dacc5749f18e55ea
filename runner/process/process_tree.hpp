// The processes that a test leaves behind: finding them under a process, and ending them.
#pragma once

#include "runner/process/layer.hpp"

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace runner {

/// A process found under another one.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;      ///< its process group
  std::string command;  ///< its command name, as the kernel keeps it
  bool ended = false;   ///< a zombie: it has ended and waits to be reaped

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

/// The processes below this one that are not below one of `known` (the running tests' own
/// children): orphans that came to this process as its subreaper, with what is below them.
[[nodiscard]] std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known);

/// Orphans split by whose they are.
struct Leftovers {
  std::vector<ProcessInfo> of_test;   ///< left by the test that has just ended
  std::vector<ProcessInfo> untraced;  ///< left by a test that cannot be told
};

/// Whose the `strays` (parents before children) are, found just after the child that led the
/// process group `test_group` was reaped. Orphans come to the runner only when a test's child
/// ends, so while `other_child_ended` is false they are all that test's; otherwise only those in
/// its group, and those below them, are. Processes that have ended are nobody's leak.
[[nodiscard]] Leftovers attribute_strays(const std::vector<ProcessInfo>& strays, pid_t test_group,
                                         bool other_child_ended);

/// Kills `processes` and everything below them, and reaps those that are children of this
/// process; gives up after `patience` on any that will not die (stopped in the kernel, say).
void kill_and_reap(const std::vector<ProcessInfo>& processes,
                   std::chrono::milliseconds patience = std::chrono::seconds(2));

/// In a test's child once its test is over: waits up to `grace` for the children it left to end
/// and reaps them, then kills what is still alive below this process. Returns what was killed;
/// nothing at all costs one system call.
[[nodiscard]] std::vector<ProcessInfo> end_leftover_processes(std::chrono::milliseconds grace);

}  // namespace runner
