// The life of one test's child as the runner sees it: named phases, one deadline and the cause
// of the test's end, moved on by what the runner saw of it in one wake-up. No system call is
// made here, so that a check can drive it through every order of events.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "runner/process/layer.hpp"

namespace runner {

/// The times that a test's life keeps to.
struct LifeLimits {
  std::optional<std::chrono::nanoseconds> timeout;  ///< end a test that runs longer
  std::chrono::nanoseconds grace_period;     ///< between SIGTERM and SIGKILL; for leaving, too
  std::chrono::nanoseconds notice_interval;  ///< how often a running test is reported
};

/// Why a test ended as it did. Set once, by whichever comes first.
struct EndCause {
  enum class Kind {
    record,     ///< its child sent its record
    exited,     ///< its child ended without one
    timed_out,  ///< it ran past its timeout
    stopped,    ///< the run was stopped by `signal`
  };
  Kind kind = Kind::exited;
  int signal = 0;

  friend bool operator==(const EndCause&, const EndCause&) = default;
};

/// What the runner saw of one test in one wake-up, all of it read before anything is acted on.
struct Sighting {
  std::chrono::steady_clock::time_point now;
  bool recorded = false;  ///< the child's whole record is in the runner
  bool exited = false;    ///< the child has ended and waits to be reaped
  int interrupt = 0;      ///< the signal that stopped the run, or 0
  bool hurry = false;     ///< a second interrupt has come: kill at once
  /// Asked only when asks_whether_leaving(): the child is seen on its way out (its exit has
  /// begun); false when it cannot be told.
  bool on_its_way_out = false;
};

/// What the runner is to do for the test after a wake-up, in this order.
struct LifeActions {
  bool terminate = false;  ///< SIGTERM to the test's process group
  bool kill_tree = false;  ///< freeze and kill the child's whole tree
  bool reap = false;       ///< SIGKILL to what is left of its group, then reap the child
  bool report = false;     ///< report the test, by cause(), once the child is reaped if it is
  bool lingered = false;   ///< say that the child sent its record but did not end
  std::vector<std::chrono::nanoseconds> notices;  ///< report it still running, this long
};

/// A test's life from the fork of its child until the child is reaped:
///
///   running  --record-->                      leaving   (reported)
///   running  --timeout or interrupt: TERM-->  ending
///   ending   --record-->                      leaving   (reported; the cause stays)
///   ending   --grace over or hurry: kill-->   killed
///   leaving  --grace over, still there: kill-> lingered
///   leaving  --hurry: kill-->                 hurried
///   any      --exit: reap-->                  reaped    (reported now if it was not)
///
/// The test is reported once: on entering leaving, or at its child's exit if it was not yet. A
/// record seen in a wake-up wins over a deadline or an interrupt acted on in the same one.
class TestLife {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    running,   ///< the test runs; its deadline is its timeout
    ending,    ///< SIGTERM sent; its deadline is when the tree is killed
    killed,    ///< its tree is killed; its report waits for its child's exit
    leaving,   ///< reported; its deadline is when a child still there is killed
    lingered,  ///< reported, and killed for not ending after its record
    hurried,   ///< reported, and killed on a second interrupt
    reaped,    ///< reported and reaped: nothing is left to do
  };

  TestLife(Clock::time_point started, const LifeLimits& limits);

  /// Moves the life on by what was seen in one wake-up, and says what the runner is to do.
  [[nodiscard]] LifeActions advance(const Sighting& seen);

  /// The test was stopped with the runner (job control) for `pause`: its deadline, its notices
  /// and its start move on by that much, so that no limit counts the time it could not run.
  void paused(std::chrono::nanoseconds pause);

  [[nodiscard]] Phase phase() const noexcept { return phase_; }

  /// Why the test ended, once it is known.
  [[nodiscard]] const std::optional<EndCause>& cause() const noexcept { return cause_; }

  /// Whether the test has been reported; its child may still be leaving.
  [[nodiscard]] bool reported() const noexcept;

  /// The next moment this test needs the runner (its deadline, or its next notice), if any.
  [[nodiscard]] std::optional<Clock::time_point> next_wake() const;

  /// Whether something falls due at `now`, so that what the child sent must be read first.
  [[nodiscard]] bool due(Clock::time_point now) const;

  /// Whether the next advance() at `now` needs Sighting::on_its_way_out.
  [[nodiscard]] bool asks_whether_leaving(Clock::time_point now) const;

  [[nodiscard]] Clock::time_point started() const noexcept { return started_; }

 private:
  void enter(Phase phase, std::optional<Clock::time_point> deadline);
  void end_with(EndCause cause);

  LifeLimits limits_;
  Clock::time_point started_;
  Phase phase_ = Phase::running;
  std::optional<Clock::time_point> deadline_;  ///< what the phase waits for, if anything
  Clock::time_point next_notice_;
  std::optional<EndCause> cause_;
};

}  // namespace runner
