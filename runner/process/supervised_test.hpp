// One test in a child process of its own, seen from the runner, through the life of the test:
// running, being ended, reported, reaped.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/process/test_life.hpp"

namespace runner {

class SignalBlock;

/// What is said after the tests of a test reported at its record, once its child is reaped: what
/// its tree's kill held that its report did not name (`killed_tree` past `named_in_report`), and
/// what it left below the runner (`left`) that its tree's kill does not hold. Each process is
/// named once, in the report or here.
[[nodiscard]] std::vector<ProcessInfo> said_after_the_tests(
    std::span<const ProcessInfo> killed_tree, std::size_t named_in_report,
    std::span<const ProcessInfo> left);

struct ProcessSettings {
  unsigned processes = 1;  ///< children at a time
  bool nocapture = false;  ///< leave the children's standard streams as they are
  LifeLimits limits = {};  ///< the timeout, the grace period and the notices of every test
  /// The environment a test's process starts with, where it is not the program's (null).
  char** environment = nullptr;
};

/// A running test's child, from the fork until it is reaped: the life of its test (see TestLife)
/// and what that life asks of the system. Its test is reported once: when the child sends its
/// record, or when the child ends without one. A record that has arrived by the time a deadline
/// or an interrupt is acted on wins over it.
class SupervisedTest {
 public:
  using Clock = std::chrono::steady_clock;

  /// Forks the child that runs `test`, the watched signals blocked across the fork by `blocked`.
  [[nodiscard]] static base::Result<SupervisedTest> start(const TestCase& test,
                                                          const ProcessSettings& settings,
                                                          const SignalBlock& blocked);

  [[nodiscard]] ChildHandle& child() noexcept { return child_; }
  [[nodiscard]] const ChildHandle& child() const noexcept { return child_; }

  [[nodiscard]] const TestLife& life() const noexcept { return life_; }

  /// Whether the child has sent its record: its test is over, and it runs only its own exit.
  /// What it wrote before the record is already in its output pipe.
  [[nodiscard]] bool recorded() const noexcept;

  /// Moves the test's life on by this wake-up (`seen`: its time, the run's stop, and whether the
  /// child has ended, seen before any child was reaped); finds out what the life asks first, and
  /// does what it says: SIGTERM to its group, its tree killed, its child reaped, the test
  /// reported to `schedule` (failed for each of `leftovers`, what it left below the runner, when
  /// it is reported at its child's end). Returns what was done.
  LifeActions advance(Sighting seen, const std::vector<ProcessInfo>& leftovers,
                      TestSchedule& schedule);

  /// The runner and the test were paused by job control for `pause`: no limit counts it.
  void paused(std::chrono::nanoseconds pause) { life_.paused(pause); }

  /// Says once to `schedule` that the child was found paused by `signal` (not by the runner: it
  /// continues its tests before it looks again); 0 when it is not paused.
  void note_pause(int signal, TestSchedule& schedule);

  /// Takes note of whether the child is `held` by a tracer (see ChildHandle::State): it has
  /// exited, and comes back to the runner only when its tracer lets it go or ends. A tracer that
  /// is below the runner (a helper that the test started) is killed, and named with the test's
  /// killed tree; another (a user's debugger) is left to let it go.
  void note_tracer_hold(bool held);

  /// Whether the child was last seen held by a tracer: the runner looks again soon, since the
  /// tracer's end may send it no signal.
  [[nodiscard]] bool held() const noexcept { return held_; }

  /// What was alive below the child when the runner killed its tree: the test's for certain.
  [[nodiscard]] const std::vector<ProcessInfo>& killed_tree() const noexcept {
    return killed_tree_;
  }

  /// How much of the killed tree the test's report named: all of it for a test reported after
  /// its tree was killed, none for one reported before (at its record).
  [[nodiscard]] std::size_t reported_kills() const noexcept { return reported_kills_; }

  /// The child, as found when it was given up on (LifeActions::give_up); none before, or where
  /// it could not be read.
  [[nodiscard]] const std::optional<ProcessInfo>& given_up() const noexcept { return given_up_; }

  /// The test's name.
  [[nodiscard]] std::string_view name() const noexcept { return test_->name; }

 private:
  SupervisedTest(const TestCase& test, ChildHandle child, const ProcessSettings& settings);

  /// The test's report by its cause, with a line for each of `leaked` and of its killed tree.
  [[nodiscard]] TestReport compose_report(const std::optional<ProcessEnd>& end,
                                          const std::vector<ProcessInfo>& leaked);

  const TestCase* test_;
  ChildHandle child_;
  const ProcessSettings* settings_;
  TestLife life_;
  std::vector<ProcessInfo> killed_tree_;  ///< what was alive below the child when it was killed
  std::size_t reported_kills_ = 0;        ///< how much of the killed tree the report named
  int pause_noted_ = 0;                   ///< the pause last said, until the child goes on
  bool held_ = false;                     ///< last seen exited, and held by a tracer
  std::optional<ProcessInfo> given_up_;   ///< the child as found when it was given up on
};

}  // namespace runner
