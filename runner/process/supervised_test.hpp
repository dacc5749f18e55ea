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
#include "runner/process/process_tree.hpp"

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
};

/// A running test's child, from the fork until it is reaped. Its test is reported once: when
/// the child sends its record, or when the child ends without one. A record that has arrived
/// by the time a deadline or an interrupt is acted on wins over it.
class SupervisedTest {
 public:
  using Clock = std::chrono::steady_clock;

  /// Forks the child that runs `test`.
  [[nodiscard]] static base::Result<SupervisedTest> start(const TestCase& test,
                                                          const ProcessSettings& settings,
                                                          const SignalWatch* signals);

  [[nodiscard]] ChildHandle& child() noexcept { return child_; }
  [[nodiscard]] const ChildHandle& child() const noexcept { return child_; }

  /// Whether the test has been reported; its child may still be leaving.
  [[nodiscard]] bool reported() const noexcept { return reported_; }

  /// Whether the child has sent its record: its test is over, and it runs only its own exit.
  /// What it wrote before the record is already in its output pipe.
  [[nodiscard]] bool recorded() const noexcept;

  /// Ends the test because the run was stopped by `signal`: SIGTERM to its process group now,
  /// SIGKILL when the grace period is over. Nothing once its record has arrived.
  void stop(int signal, Clock::time_point now);

  /// Kills the test's whole tree at once (see kill_tree()).
  void kill_now();

  /// The next moment this test needs the runner: its timeout, its next notice, or the end of
  /// its grace period; once it is reported, the end of the grace period its child has to leave.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;

  /// Acts on what has fallen due by `now`: ends a test past its timeout, kills one whose grace
  /// period is over, and reports one still running at each full notice interval. A record in
  /// the result pipe by now wins: its test is neither timed out nor killed. A child that sent
  /// its record and has not ended a grace period later is killed.
  void on_time(Clock::time_point now, TestSchedule& schedule);

  /// The report of the test, once its record has arrived or its child has ended (`end`), with
  /// a line for each process it left running (`leaked`, and what was killed with its tree).
  /// Starts the grace period that its child then has to end.
  [[nodiscard]] TestReport report(const std::optional<ProcessEnd>& end,
                                  const std::vector<ProcessInfo>& leaked);

  /// What was alive below the child when the runner killed its tree: the test's for certain.
  [[nodiscard]] const std::vector<ProcessInfo>& killed_tree() const noexcept {
    return killed_tree_;
  }

  /// Whether the child sent its record and was then killed for not ending.
  [[nodiscard]] bool lingered() const noexcept { return lingered_; }

  /// The test's name.
  [[nodiscard]] std::string_view name() const noexcept { return test_->name; }

 private:
  SupervisedTest(const TestCase& test, ChildHandle child, const ProcessSettings& settings);

  /// SIGTERM to the group now, SIGKILL at the end of the grace period.
  void begin_ending(Clock::time_point now);

  const TestCase* test_;
  ChildHandle child_;
  const ProcessSettings* settings_;
  Clock::time_point started_;
  Clock::time_point next_notice_;
  std::optional<Clock::time_point> kill_at_;  ///< while being ended: when SIGKILL follows
  bool killed_ = false;                   ///< SIGKILL has been sent: nothing is left to do but reap
  std::vector<ProcessInfo> killed_tree_;  ///< what was alive below the child when it was killed
  std::optional<Clock::time_point>
      leave_by_;  ///< once reported: when a child still there is killed
  bool lingered_ = false;
  bool timed_out_ = false;
  int stopped_by_ = 0;  ///< the signal that stopped the run while this test ran, or 0
  bool reported_ = false;
};

}  // namespace runner
