// One test in a child process of its own, seen from the runner, through the life of the test:
// running, being ended, reported, reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/process_control.hpp"
#include "runner/process/test_life.hpp"

namespace runner {

class SignalWatch;

struct ProcessSettings {
  unsigned processes = 1;  ///< children at a time
  bool nocapture = false;  ///< leave the children's standard streams as they are
  std::optional<std::chrono::nanoseconds> timeout = {};  ///< end a test that runs longer
  /// How long a test that is being ended has between SIGTERM and SIGKILL.
  std::chrono::nanoseconds grace_period = std::chrono::seconds(1);
  /// How often a test that is still running is reported.
  std::chrono::nanoseconds notice_interval = std::chrono::minutes(1);
  /// The watch of a run that began before its tests and ends after its reports, or null: the
  /// executor then watches for signals while its tests run.
  SignalWatch* signals = nullptr;
  /// The environment a test's process starts with, where it is not the program's (null).
  char** environment = nullptr;
};

/// What a wake-up brings to every running test.
struct WakeUp {
  std::chrono::steady_clock::time_point now;
  int interrupt = 0;   ///< the signal that stopped the run, or 0
  bool hurry = false;  ///< a second interrupt has come
};

/// A running test's child, from the fork until it is reaped: the life of its test (see TestLife)
/// and what that life asks of the system. Its test is reported once: when the child sends its
/// record, or when the child ends without one. A record that has arrived by the time a deadline
/// or an interrupt is acted on wins over it.
class SupervisedTest {
 public:
  using Clock = std::chrono::steady_clock;

  /// Forks the child that runs `test`.
  [[nodiscard]] static base::Result<SupervisedTest> start(const TestCase& test,
                                                          const ProcessSettings& settings,
                                                          const SignalWatch* signals);

  [[nodiscard]] ChildHandle& child() noexcept { return child_; }
  [[nodiscard]] const ChildHandle& child() const noexcept { return child_; }

  [[nodiscard]] const TestLife& life() const noexcept { return life_; }

  /// Whether the child has sent its record: its test is over, and it runs only its own exit.
  /// What it wrote before the record is already in its output pipe.
  [[nodiscard]] bool recorded() const noexcept;

  /// Moves the test's life on by what this wake-up shows of it (`exited`: its child has ended,
  /// seen before any child was reaped), and does what that asks: SIGTERM to its group, its tree
  /// killed, its child reaped, the test reported to `schedule` (failed for each of `strays`, what
  /// it left, when it is reported at its child's exit). Returns what was done.
  LifeActions advance(const WakeUp& wake, bool exited, const std::vector<ProcessInfo>& strays,
                      TestSchedule& schedule);

  /// The runner and the test were stopped by job control for `pause`: no limit counts it.
  void paused(std::chrono::nanoseconds pause) { life_.paused(pause); }

  /// Says once to `schedule` that the child was found stopped by `stopped_by` (not by the
  /// runner: it continues its tests before it looks again); 0 when it is not stopped.
  void note_stop(int stopped_by, TestSchedule& schedule);

  /// What was alive below the child when the runner killed its tree: the test's for certain.
  [[nodiscard]] const std::vector<ProcessInfo>& killed_tree() const noexcept {
    return killed_tree_;
  }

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
  int stop_noted_ = 0;                    ///< the stop last said, until the child goes on
};

}  // namespace runner
