// The life of one test's child as the runner sees it, and the verdict at its end: named phases,
// one deadline and the cause of the test's end, moved on once per wake-up by what the runner saw
// of it. No system call is made here, so that a check can drive it through every order of events.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runner/core/reporter.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/record.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// The times that a test's life keeps to.
struct LifeLimits {
  std::optional<std::chrono::nanoseconds> timeout = {};  ///< end a test that runs longer
  /// Between SIGTERM and SIGKILL; for a child to leave after its record, too; and how often a
  /// killed child, or one on its way out, is looked for again (never under 100 ms).
  std::chrono::nanoseconds grace_period = std::chrono::seconds(1);
  /// How often a test that is still running is reported.
  std::chrono::nanoseconds notice_interval = std::chrono::minutes(1);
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

/// What the runner sees of one test in one wake-up, all of it read before anything is acted on.
/// `now`, `stop` and `exited` come first; TestLife::questions() then says whether to read what the
/// child sent before `recorded` is filled in, and whether `on_its_way_out` is wanted.
struct Sighting {
  std::chrono::steady_clock::time_point now = {};
  RunStop stop = {};      ///< why the run stops, if it does
  bool exited = false;    ///< the child has ended and waits to be reaped
  bool recorded = false;  ///< the child's whole record is in the runner
  /// The child is seen on its way out (its exit has begun); false when it cannot be told.
  bool on_its_way_out = false;
};

/// What the runner must find out before a wake-up's advance.
struct Questions {
  bool read_first = false;       ///< read what the child sent, so that a record wins the race
  bool whether_leaving = false;  ///< fill in Sighting::on_its_way_out
};

/// What the runner is to do for the test after a wake-up, in this order.
struct LifeActions {
  bool terminate = false;  ///< SIGTERM to the test's process group
  bool kill_tree = false;  ///< freeze and kill the child's whole tree
  bool reap = false;       ///< SIGKILL to what is left of its group, then reap the child
  bool report = false;     ///< report the test, by cause(), once the child is reaped if it is
  /// What the test left below the runner goes in its report: it is reported at its child's end.
  /// Otherwise it was reported at its record, and what it left is said after the tests.
  bool charge_leftovers = false;
  bool lingered = false;  ///< say that the child sent its record but did not end
  /// The child did not end within its bound after its kill (a tracer holds it, or it cannot die):
  /// it is left, and said after the tests; the test is reported now if it was not.
  bool give_up = false;
  std::vector<std::chrono::nanoseconds> notices;  ///< report it still running, this long
};

/// A test's life from the fork of its child until the child is reaped:
///
///   running  --record-->                          ending   (reported; its grace to leave)
///   running  --timeout or interrupt: TERM-->      ending   (its grace to end)
///   ending   --record-->                          ending   (reported; the cause stays)
///   ending   --grace over, still there: kill-->   killed   (lingered, when it was reported)
///   ending   --second interrupt: kill-->          killed
///   killed   --grace over, still there-->         killed   (looked for again)
///   killed   --still there at its last look-->    left     (reported now if it was not)
///   any      --exit: reap-->                      reaped   (reported now if it was not)
///
/// A child seen ended is reaped and signalled no more: its pid may be reaped by someone else.
///
/// No phase waits without bound: a killed child is looked for kMostLooksAfterKill times, and
/// only once after a second interrupt, which so ends the run within a grace period; a child on its
/// way out is waited for as often before it is killed.
///
/// The test is reported once: at its record, or at its child's exit if it was not yet. A record
/// or an exit seen in a wake-up wins over a deadline acted on in the same one, and a record over
/// an interrupt too.
class TestLife {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    running,  ///< the test runs; its deadline is its timeout
    ending,  ///< SIGTERM sent, or the record in: its deadline is when a child still there is killed
    killed,  ///< its tree is killed; it waits for its child's exit, looking again now and then
    reaped,  ///< reported and reaped: nothing is left to do
    left,    ///< reported, and its child given up on: it did not end after its kill
  };

  /// How often a child that should be gone is looked for again before it is given up on.
  static constexpr int kMostLooksAfterKill = 10;

  /// Whether nothing is left to do for the test: reaped, or its child given up on.
  [[nodiscard]] bool over() const noexcept {
    return phase_ == Phase::reaped || phase_ == Phase::left;
  }

  /// Why a test's tree was killed.
  enum class Kill {
    none,
    grace_over,  ///< it did not end within its grace period after SIGTERM
    lingered,    ///< it sent its record but did not end
    hurried,     ///< a second interrupt came
  };

  TestLife(Clock::time_point started, const LifeLimits& limits);

  /// What the runner must find out of `seen` (its now, stop and exit) before advance().
  [[nodiscard]] Questions questions(const Sighting& seen) const;

  /// Moves the life on by what was seen in one wake-up, and says what the runner is to do.
  [[nodiscard]] LifeActions advance(const Sighting& seen);

  /// The test was paused with the runner (job control) for `pause`: its deadline, its notices
  /// and its start move on by that much, so that no limit counts the time it could not run.
  void paused(std::chrono::nanoseconds pause);

  [[nodiscard]] Phase phase() const noexcept { return phase_; }
  [[nodiscard]] Kill kill() const noexcept { return kill_; }

  /// Why the test ended, once it is known.
  [[nodiscard]] const std::optional<EndCause>& cause() const noexcept { return cause_; }

  /// Whether the test has been reported; its child may still be leaving.
  [[nodiscard]] bool reported() const noexcept { return reported_; }

  /// The next moment this test needs the runner (its deadline, or its next notice), if any.
  [[nodiscard]] std::optional<Clock::time_point> next_wake() const;

  [[nodiscard]] Clock::time_point started() const noexcept { return started_; }

 private:
  [[nodiscard]] bool due(Clock::time_point now) const;
  void enter(Phase phase, std::optional<Clock::time_point> deadline);
  void killed(Kill why, Clock::time_point look_again_by);
  void end_with(EndCause cause);

  LifeLimits limits_;
  Clock::time_point started_;
  Phase phase_ = Phase::running;
  bool reported_ = false;
  Kill kill_ = Kill::none;
  int looks_ = 0;  ///< looks for a child that should be gone, since it was first due to go
  std::optional<Clock::time_point> deadline_;  ///< what the phase waits for, if anything
  Clock::time_point next_notice_;
  std::optional<EndCause> cause_;
};

/// A test's outcome, and the line that says why when it is not the record's own (empty then).
struct Verdict {
  Outcome outcome = Outcome::failed;
  std::string note;
  FailureKind kind = FailureKind::none;  ///< what `note` says, when there is one
};

/// What the runner has of a test's end when it reports it.
struct EndSeen {
  EndCause cause = {};
  std::optional<ChildRecord> record = {};  ///< the test's own, from its result pipe
  bool result_overflowed = false;          ///< its result pipe carried more than any record
  std::optional<ProcessEnd> end = {};      ///< how its child ended, when it has
  std::optional<std::chrono::nanoseconds> timeout = {};  ///< the run's, for a test past it
  RequiredEnd required = {};  ///< the end the test requires of its process, if any
};

/// Judges a test: passed only when its end is its own record and that record says passed, or,
/// for a test that requires an end, only when its process came to exactly that end.
[[nodiscard]] Verdict judge_end(const EndSeen& seen);

/// What a test that requires `end` is required to do: "be killed by signal SIGABRT (Aborted)",
/// "end its process with exit status 3".
[[nodiscard]] std::string required_end_text(const RequiredEnd& end);

/// "signal SIGSEGV (Segmentation fault)" for the signal `number`.
[[nodiscard]] std::string signal_description(int number);

}  // namespace runner
