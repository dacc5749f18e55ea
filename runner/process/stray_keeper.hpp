// The processes that tests leave below the runner, from the moment they are found until they are
// reaped or gone: which are the program's own, whose each of the others is, its kill, and what the
// run's report says of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "runner/process/layer.hpp"
#include "runner/process/process_listing.hpp"

namespace runner {

/// The processes of the program that runs the tests, which are not the runner's to end: those
/// in its own process group, and the children it had when the run began, with all below them.
struct ProgramProcesses {
  pid_t group = 0;
  std::vector<ProcessInfo> present;  ///< children of the program when the run began
  /// This process, and the thread that took note of the program and forks the tests: their
  /// children are read where the runner's are, asked once rather than at every look.
  pid_t process = 0;
  pid_t thread = 0;
  /// The runner's own child that keeps the tests' groups, unreaped while the run lasts: passed
  /// over by its pid, never read.
  pid_t keeper = 0;

  /// Whether `child`, a child of this process, is the program's own.
  [[nodiscard]] bool owns(const ProcessInfo& child) const;
};

/// The program's own processes as they are now, before any test starts; called by the thread that
/// forks the tests.
[[nodiscard]] ProgramProcesses program_processes_now();

/// The processes below this one that are neither one of `known` (the tests' own children) nor
/// the program's own, with what is below them, parents before children: the orphans that came
/// to this process as its subreaper. Reads the children of `program`'s thread and of the thread
/// that orphans go to (see reaper_thread_of()).
[[nodiscard]] std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known,
                                                              const ProgramProcesses& program);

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

/// A test's child that has not been reaped, as the strays are held to it: its pid, which leads its
/// test's group, and what the runner killed with its tree (none when it is not killed).
struct TestChild {
  pid_t pid = 0;
  const std::vector<ProcessInfo>* killed_tree = nullptr;
};

/// Keeps the strays of one run. Each stray is found, held to a test or to nobody, killed and said
/// once: a stray being killed is not found again, even one that cannot die.
class StrayKeeper {
 public:
  /// Takes note of the program's own processes, which are never strays, and of the runner's
  /// `keeper` (GroupKeeper::pid()): make it before the first test starts.
  explicit StrayKeeper(pid_t keeper = 0);

  /// The strays below the runner now, held to the tests whose children have ended and wait to be
  /// reaped (`ended`: those children's pids, which lead their tests' groups), and killed. `known`:
  /// every test child not reaped, with what was killed with its tree, which is that test's
  /// wherever it has gone since. What is in the group or the killed tree of a known child not
  /// among `ended` waits for that child's end.
  [[nodiscard]] Leftovers collect(std::span<const TestChild> known, std::span<const pid_t> ended);

  /// Once the test child that led `group` is reaped: what was killed with its tree is waited for,
  /// and, where nothing can be listed, what was killed with its group is reaped by the group.
  void reaped(pid_t group, const std::vector<ProcessInfo>& killed_tree);

  /// A test's child that did not end after its kill, given up on: it is waited for like a stray
  /// being killed, and never found again as one.
  void given_up(const ProcessInfo& child);

  /// Says after the tests that `processes`, which no test could be held to, were left.
  void note(const std::vector<ProcessInfo>& processes);
  /// Says `line` after the tests.
  void note(std::string line);

  /// Whether strays are being killed and not yet reaped: the runner then looks again soon.
  [[nodiscard]] bool settling() const noexcept { return !dying_.empty() || !groups_.empty(); }

  /// Reaps the strays that have ended, and kills what they started before they died, which
  /// comes to the runner (`known`: every test child not reaped, whose strays wait for their
  /// ends).
  void settle(std::span<const TestChild> known);

  /// Once every test's child is reaped: settles round after round until nothing is left below
  /// the runner, or `patience` is over (a stray that cannot die is given up).
  void sweep(std::chrono::milliseconds patience = std::chrono::seconds(2));

  /// What was said after the tests, handed over.
  [[nodiscard]] std::vector<std::string> take_notes();

 private:
  /// Kills the strays still alive and keeps them until they are reaped or gone.
  void end(const std::vector<ProcessInfo>& strays);
  /// Without a listing: reaps what ended in the groups of reaped tests, each until none is left.
  void drain_groups();
  [[nodiscard]] bool dying(const ProcessInfo& process) const;

  ProgramProcesses program_;
  bool listable_;
  std::vector<ProcessInfo> dying_;  ///< strays killed and not yet reaped or gone
  std::vector<pid_t> groups_;       ///< without a listing: groups of reaped tests to drain
  std::vector<std::string> notes_;  ///< what no test could be held to, already killed
};

}  // namespace runner
