// The project's tests of a test's life under supervision, checked as a deterministic simulation:
// every order of the events that can reach one test in one or two wake-ups is played against the
// life and a model of the child, and what must hold is checked after every wake-up.
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.hpp"
#include "runner/core/run_end.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/process/supervised_test.hpp"
#include "runner/process/test_life.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using Clock = runner::TestLife::Clock;
using Phase = runner::TestLife::Phase;
using Kind = runner::EndCause::Kind;
using namespace std::chrono_literals;

constexpr runner::LifeLimits kLimits{.timeout = 10s, .grace_period = 1s, .notice_interval = 4s};

/// What can reach one test between two wake-ups of the runner.
enum class Event {
  record,            ///< its child's record arrives
  exit,              ///< its child ends on its own
  deadline,          ///< its timeout falls due
  grace_over,        ///< a grace period goes by
  interrupt,         ///< the run is interrupted
  second_interrupt,  ///< and interrupted again
  stray,             ///< its child starts a process that leaves its group
};
constexpr std::array kAlphabet{Event::record,     Event::exit,      Event::deadline,
                               Event::grace_over, Event::interrupt, Event::second_interrupt,
                               Event::stray};
constexpr std::array<std::string_view, kAlphabet.size()> kEventNames{
    "record", "exit", "deadline", "grace over", "interrupt", "second interrupt", "stray"};

/// How the modelled child behaves.
struct Temperament {
  std::string_view label;
  bool passes;  ///< what its record says
  bool yields;  ///< it ends on SIGTERM, and soon after its record; else it stays until killed
  /// It ends when its tree is killed; else nothing the runner does ends it (a tracer holds it
  /// once it has exited, or the kernel cannot end it), though it may still end by itself.
  bool dies_when_killed = true;
};
constexpr std::array kTemperaments{
    Temperament{"a passing child that yields", true, true},
    Temperament{"a failing child that yields", false, true},
    Temperament{"a passing child that stays", true, false},
    Temperament{"a failing child that stays", false, false},
    Temperament{"a passing child that nothing ends", true, false, false},
    Temperament{"a failing child that yields to nothing but its own exit", false, false, false},
};

/// The modelled child and what it started, as far as the runner's actions reach them.
struct World {
  Clock::time_point now;
  bool alive = true;    ///< the child runs
  bool reaped = false;  ///< the runner has reaped it
  std::optional<runner::ProcessEnd> end;
  bool record_sent = false;
  /// The record was in its pipe at an earlier wake-up, and read by the wait since; one sent since
  /// the last wake-up may have come after the wait, and is seen only where it is read first.
  bool record_read = false;
  bool stray_alive = false;    ///< a process it started, out of its group
  bool stray_started = false;  ///< it started one at some time
  bool stray_in_tree = false;  ///< the stray was killed with the child's tree, which holds it
  std::vector<runner::ProcessInfo> tree;  ///< what the runner's kill of the tree held
  int interrupts = 0;
  /// When a wake-up first saw the second interrupt: the run must end within a grace period.
  std::optional<Clock::time_point> hurried_at;
  bool terminated = false;  ///< SIGTERM has reached the child's group
  bool killed = false;      ///< the runner has killed the child's tree
  bool given_up = false;    ///< the runner gave up on the child, which did not end after its kill
};

/// What the runner did and said of the test so far.
struct Seen {
  int reports = 0;
  int stray_named = 0;  ///< how often the stray was named: in the report, or after the tests
  std::size_t named_in_report = 0;  ///< how much of the killed tree the report named
  std::optional<runner::Outcome> outcome;
  std::optional<runner::EndCause> cause;
};

/// The process its child starts, as the runner finds it.
const runner::ProcessInfo kStray{.pid = 4242, .group = 4242, .command = "stray", .start_time = 1};

void end_child(World& world, runner::ProcessEnd end) {
  if (world.alive) {
    world.alive = false;
    world.end = end;
  }
}

void apply(World& world, Event event) {
  switch (event) {
    case Event::record:
      world.record_sent = world.record_sent || world.alive;
      break;
    case Event::exit:
      end_child(world, runner::ProcessEnd{.signalled = false, .code = 0});
      break;
    case Event::deadline:
      world.now =
          std::max(world.now, Clock::time_point{} + kLimits.timeout.value_or(Clock::duration{}));
      break;
    case Event::grace_over:
      world.now += kLimits.grace_period;
      break;
    case Event::interrupt:
      world.interrupts = std::max(world.interrupts, 1);
      break;
    case Event::second_interrupt:
      world.interrupts = world.interrupts == 1 ? 2 : world.interrupts;
      break;
    case Event::stray:
      // A child whose tree was killed starts nothing more, even one that its kill did not end
      // (its threads are gone, or stuck in the kernel).
      world.stray_alive = world.stray_alive || (world.alive && !world.killed);
      world.stray_started = world.stray_started || (world.alive && !world.killed);
      break;
  }
}

/// The run's stop after `interrupts` interrupts.
runner::RunStop stop_after(int interrupts) {
  if (interrupts == 0) {
    return {};
  }
  return runner::RunStop{
      .reason = interrupts > 1 ? runner::StopReason::second_signal : runner::StopReason::signal,
      .signal = SIGINT};
}

/// One wake-up of the runner for this test, with what must hold after: the sighting made and
/// answered as the supervised test makes it, and the one advance() that it makes. Returns a broken
/// promise, or nothing.
std::optional<std::string> wake(runner::TestLife& life, World& world, Seen& seen,
                                const Temperament& child) {
  const bool recorded = world.record_sent;
  const std::optional<runner::EndCause> cause_before = life.cause();
  runner::Sighting sighting{.now = world.now,
                            .stop = stop_after(world.interrupts),
                            .exited = !world.alive && !world.reaped};
  const runner::Questions asked = life.questions(sighting);
  sighting.recorded = recorded && (world.record_read || asked.read_first);
  world.record_read = recorded;
  if (asked.whether_leaving) {
    sighting.on_its_way_out = false;  // a child that stays is never seen leaving
  }
  if (world.interrupts > 1 && !world.hurried_at) {
    world.hurried_at = world.now;
  }
  const runner::LifeActions act = life.advance(sighting);
  if (world.given_up && (act.terminate || act.kill_tree || act.reap || act.report)) {
    return "a child given up on was acted on again";
  }
  if (act.give_up) {
    if (sighting.exited || act.reap) {
      return "gave up on a child seen ended";
    }
    world.given_up = true;
  }
  if (world.reaped && (act.terminate || act.kill_tree || act.reap)) {
    return "a reaped child's pid was acted on; it may be another process's by now";
  }
  if (sighting.exited && (act.terminate || act.kill_tree)) {
    return "a child seen ended was signalled by its pid, which someone else may have reaped";
  }
  if (act.terminate) {
    world.terminated = true;
  }
  // A stray found below the runner when its child has ended is one of the test's leftovers.
  const bool leftover = sighting.exited && world.stray_alive;
  if (act.kill_tree) {
    world.killed = true;
    if (child.dies_when_killed) {
      end_child(world, runner::ProcessEnd{.signalled = true, .code = SIGKILL});
    }
    if (world.stray_alive) {
      world.stray_in_tree = true;
      world.tree.push_back(kStray);
    }
    world.stray_alive = false;
  }
  if (act.reap) {
    if (world.alive) {
      return "a child still running was reaped";
    }
    world.reaped = true;
  }
  if (act.report) {
    ++seen.reports;
    const std::optional<runner::EndCause> cause = life.cause();
    if (!cause) {
      return "reported without a cause";
    }
    if (!recorded && world.alive && !act.give_up) {
      return "reported before its record or its exit";
    }
    const std::optional<runner::ChildRecord> record =
        recorded ? std::optional(runner::ChildRecord{.passed = child.passes}) : std::nullopt;
    runner::Verdict verdict = runner::judge_end({.cause = *cause,
                                                 .record = record,
                                                 .end = act.reap ? world.end : std::nullopt,
                                                 .timeout = kLimits.timeout});
    // The report names what its tree's kill holds, and what it left at its exit when it is
    // reported then; each fails it.
    if (world.stray_in_tree) {
      ++seen.stray_named;
      verdict.outcome = runner::Outcome::failed;
    }
    seen.named_in_report = world.tree.size();
    if (act.charge_leftovers && leftover && !world.stray_in_tree) {
      ++seen.stray_named;
      verdict.outcome = runner::Outcome::failed;
    }
    seen.outcome = verdict.outcome;
    if (verdict.outcome == runner::Outcome::passed && (!recorded || !child.passes)) {
      return "reported passed without a passing record of its own";
    }
  }
  if (act.reap && !act.charge_leftovers) {
    // Reported at its record: what its report did not name is said after the tests, as the
    // executor says it.
    const std::vector<runner::ProcessInfo> left =
        leftover ? std::vector{kStray} : std::vector<runner::ProcessInfo>{};
    for (const runner::ProcessInfo& said :
         runner::said_after_the_tests(world.tree, seen.named_in_report, left)) {
      seen.stray_named += runner::same_process(said, kStray) ? 1 : 0;
    }
  }
  if (act.give_up) {
    // Given up on: what its report did not name of its killed tree is said after the tests.
    for (const runner::ProcessInfo& said :
         runner::said_after_the_tests(world.tree, seen.named_in_report, {})) {
      seen.stray_named += runner::same_process(said, kStray) ? 1 : 0;
    }
  }
  if (act.reap) {
    world.stray_alive = false;  // what it left is killed as it is reaped
  }
  if (seen.stray_named > 1) {
    return "its stray was named twice";
  }
  // After a second interrupt the runner is done with the test within a grace period: it wakes by
  // then, and is done at that wake-up whatever the child does.
  const Clock::time_point hurry_over = world.hurried_at.value_or(Clock::time_point::max() - 1h) +
                                       std::max<Clock::duration>(kLimits.grace_period, 100ms);
  if (!life.over() &&
      (world.now >= hurry_over || life.next_wake().value_or(world.now) > hurry_over)) {
    return "a second interrupt does not end the test's supervision within a grace period";
  }
  if (!life.over() && !life.next_wake()) {
    return "a test not yet reaped has no moment to be looked at again: a lost wake-up would leave "
           "the runner waiting for good";
  }
  if (seen.reports > 1) {
    return "reported twice";
  }
  if (cause_before && life.cause() != cause_before) {
    return "the cause of its end changed";
  }
  const std::optional<runner::EndCause> cause_now = life.cause();
  if (cause_now && cause_now->kind == Kind::record && !recorded) {
    return "its end is put down to a record that never came";
  }
  if (!cause_before && recorded && cause_now && cause_now->kind != Kind::record) {
    return "a record that had arrived lost to a deadline or an interrupt";
  }
  // The exit happened before this look, and maybe long before the deadline that a late wake-up
  // finds due.
  if (!cause_before && sighting.exited && !sighting.recorded && !sighting.stop.ends_tests() &&
      cause_now && cause_now->kind != Kind::exited) {
    return "an exit seen in a wake-up lost to a deadline acted on in it";
  }
  if (life.over() && seen.reports != 1) {
    return "reaped or given up on without a report";
  }
  seen.cause = life.cause();
  // The child answers: it ends on SIGTERM, or soon after its record, if it yields.
  if (child.yields && world.alive && world.terminated) {
    end_child(world, runner::ProcessEnd{.signalled = true, .code = SIGTERM});
  }
  if (child.yields && world.alive && world.record_sent) {
    end_child(world, runner::ProcessEnd{.signalled = false, .code = 0});
  }
  return std::nullopt;
}

/// After the events: the run goes on, waking at each deadline, until the test is reaped.
std::optional<std::string> finish(runner::TestLife& life, World& world, Seen& seen,
                                  const Temperament& child) {
  constexpr int kMostWakeUps = 32;
  for (int round = 0; round < kMostWakeUps && !life.over(); ++round) {
    if (world.alive) {
      const std::optional<Clock::time_point> next = life.next_wake();
      if (!next) {
        return "the run waits for a child that nothing will end";
      }
      world.now = std::max(world.now, *next);
    }
    if (std::optional<std::string> broken = wake(life, world, seen, child)) {
      return broken;
    }
  }
  if (!life.over()) {
    return "the run waits for good for a child that does not end";
  }
  if (life.phase() == Phase::left && child.dies_when_killed) {
    return "gave up on a child that its kill ends";
  }
  if ((life.phase() == Phase::reaped && !world.reaped) || world.stray_alive) {
    return "something of its tree is left when the run ends";
  }
  if (seen.reports != 1) {
    return "not reported exactly once";
  }
  if (world.stray_started && seen.stray_named != 1) {
    return "its stray was never named, in its report or after the tests";
  }
  return std::nullopt;
}

std::string describe(std::span<const Event> events, std::size_t split, const Temperament& child) {
  std::string text(child.label);
  text += "; wake-up 1:";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i == split) {
      text += "; wake-up 2:";
    }
    text += ' ';
    text += kEventNames[static_cast<std::size_t>(events[i])];
  }
  return text;
}

/// Plays `events`, the first `split` of them before the first wake-up and the rest before the
/// second, then the rest of the run.
std::optional<std::string> play(std::span<const Event> events, std::size_t split,
                                const Temperament& child) {
  World world;
  runner::TestLife life(world.now, kLimits);
  Seen seen;
  for (std::size_t i = 0; i < split; ++i) {
    apply(world, events[i]);
  }
  if (std::optional<std::string> broken = wake(life, world, seen, child)) {
    return broken;
  }
  for (std::size_t i = split; i < events.size(); ++i) {
    apply(world, events[i]);
  }
  if (std::optional<std::string> broken = wake(life, world, seen, child)) {
    return broken;
  }
  return finish(life, world, seen, child);
}

/// Calls `visit` with every sequence of distinct events of the alphabet, the empty one included.
template <typename Visit>
void every_sequence(std::vector<Event>& prefix, std::array<bool, kAlphabet.size()>& used,
                    const Visit& visit) {
  visit(std::span<const Event>(prefix));
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    if (!used[i]) {
      used[i] = true;
      prefix.push_back(kAlphabet[i]);
      every_sequence(prefix, used, visit);
      prefix.pop_back();
      used[i] = false;
    }
  }
}

SELFTEST_TEST()
void every_order_of_events_keeps_the_supervisors_promises() {
  std::vector<Event> prefix;
  std::array<bool, kAlphabet.size()> used{};
  std::size_t played = 0;
  every_sequence(prefix, used, [&](std::span<const Event> events) {
    for (std::size_t split = 0; split <= events.size(); ++split) {
      for (const Temperament& child : kTemperaments) {
        ++played;
        if (const std::optional<std::string> broken = play(events, split, child)) {
          runner::fail(*broken + ": " + describe(events, split, child));
        }
      }
    }
  });
  // Sequences of 0 to 7 distinct events, each split in every place, for each temperament.
  constexpr std::size_t kScenarios = 95901 * kTemperaments.size();
  runner::check(played == kScenarios, "played " + std::to_string(played) + " scenarios, not " +
                                          std::to_string(kScenarios));
}

/// A pause (the runner and its tests stopped by job control) moves each deadline of the phase the
/// test is in by the pause's length: the test is not ended a moment sooner for it, nor later.
SELFTEST_TEST()
void a_pause_does_not_count_against_a_tests_deadlines() {
  struct Case {
    std::string_view label;
    bool ending;                   ///< paused while being ended, not while running
    std::chrono::nanoseconds due;  ///< when the phase's deadline falls, without the pause
  };
  constexpr std::array kCases{
      Case{"the timeout of a running test", false, kLimits.timeout.value()},
      Case{"the grace period of a test being ended", true, kLimits.timeout.value() + 1s},
  };
  constexpr std::chrono::nanoseconds kPause = 30s;
  const Clock::time_point start{};
  for (const Case& c : kCases) {
    runner::TestLife life(start, kLimits);
    if (c.ending) {
      const runner::LifeActions ended = life.advance({.now = start + kLimits.timeout.value()});
      runner::check(ended.terminate, std::string(c.label) + ": not terminated at its timeout");
    }
    life.paused(kPause);
    const Phase before = life.phase();
    const runner::LifeActions early = life.advance({.now = start + c.due + kPause - 1ms});
    runner::check(!early.terminate && !early.kill_tree && life.phase() == before,
                  std::string(c.label) + ": ended before its deadline counted without the pause");
    const runner::LifeActions due = life.advance({.now = start + c.due + kPause});
    runner::check(due.terminate || due.kill_tree,
                  std::string(c.label) + ": not ended at its deadline moved by the pause");
  }
  // A running test's notices count the time that it ran, not the pause.
  runner::TestLife life(start, kLimits);
  life.paused(kPause);
  const runner::LifeActions noticed = life.advance({.now = start + kPause + 9s});
  runner::check(noticed.notices == std::vector<std::chrono::nanoseconds>{4s, 8s},
                "the notices of a paused test count the pause");
}

/// Every way a test's end is judged, and the line that says why where the record does not.
SELFTEST_TEST()
void each_end_of_a_test_is_judged_with_its_own_line() {
  using runner::FailureKind;
  using runner::Outcome;
  using runner::ProcessEnd;
  const runner::ChildRecord passed{.passed = true};
  const runner::ChildRecord failed{.passed = false};
  struct Row {
    std::string_view label;
    runner::EndSeen seen;
    Outcome outcome;
    FailureKind kind;
    std::string_view note;
  };
  const std::array rows{
      Row{"a passing record",
          {.cause = {.kind = Kind::record}, .record = passed},
          Outcome::passed,
          FailureKind::none,
          ""},
      Row{"a failing record",
          {.cause = {.kind = Kind::record}, .record = failed},
          Outcome::failed,
          FailureKind::none,
          ""},
      Row{"a record that is not the test's own",
          {.cause = {.kind = Kind::record}},
          Outcome::failed,
          FailureKind::runner,
          "test sent a result the runner cannot read"},
      Row{"a passing record in a pipe that carried more",
          {.cause = {.kind = Kind::record}, .record = passed, .result_overflowed = true},
          Outcome::failed,
          FailureKind::runner,
          "the test's result pipe carried more than 4096 bytes: a process other than the "
          "test's own wrote into it"},
      Row{"a passing record after the run was stopped",
          {.cause = {.kind = Kind::stopped, .signal = SIGINT}, .record = passed},
          Outcome::failed,
          FailureKind::interrupt,
          "test killed: the run was stopped by signal SIGINT (Interrupt)"},
      Row{"a test past its timeout",
          {.cause = {.kind = Kind::timed_out},
           .end = ProcessEnd{.signalled = true, .code = SIGKILL},
           .timeout = 10s},
          Outcome::failed,
          FailureKind::timeout,
          "test timed out after 10 s and was killed"},
      Row{"a crash",
          {.cause = {.kind = Kind::exited}, .end = ProcessEnd{.signalled = true, .code = SIGSEGV}},
          Outcome::failed,
          FailureKind::crash,
          "test killed by signal SIGSEGV (Segmentation fault)"},
      Row{"an exit",
          {.cause = {.kind = Kind::exited}, .end = ProcessEnd{.code = 3}},
          Outcome::failed,
          FailureKind::exit,
          "test ended its process with exit status 3 before it finished"},
      Row{"an end that a handler of the program's reaped",
          {.cause = {.kind = Kind::exited}, .end = ProcessEnd{.lost = true}},
          Outcome::failed,
          FailureKind::exit,
          "test's process ended before the test finished, and how is not known: a handler of "
          "the program's reaped it"},
  };
  for (const Row& row : rows) {
    const runner::Verdict verdict = runner::judge_end(row.seen);
    runner::check(
        verdict.outcome == row.outcome && verdict.kind == row.kind && verdict.note == row.note,
        std::string(row.label) + ": judged " +
            std::string(runner::failure_kind_name(verdict.kind)) + " with \"" + verdict.note +
            "\"");
  }
}

/// A reporter that keeps only why each test did not run.
class NotRunReasons final : public runner::Reporter {
 public:
  std::vector<runner::StopReason> reasons;
  void run_started(const runner::RunStart& /*start*/) override {}
  void test_started(const runner::TestCase& /*test*/) override {}
  void test_finished(const runner::TestReport& /*report*/) override {}
  void run_finished(const runner::RunSummary& /*summary*/) override {}
  void test_not_run(const runner::TestCase& /*test*/, runner::StopReason why) override {
    reasons.push_back(why);
  }
};

runner::TestResult never_runs() {
  return {};
}

/// Tells `schedule` of `why`, as the runner learns of each reason: a failed test (the schedule's
/// failure limit is 1), a closed console, or the interrupts so far.
void tell(runner::TestSchedule& schedule, const runner::RunStop& why,
          const runner::TestCase& test) {
  using runner::StopReason;
  switch (why.reason) {
    case StopReason::none:
      break;
    case StopReason::failure_limit:
      schedule.finished(
          runner::TestReport{.test = &test, .outcome = runner::Outcome::failed, .output = {}});
      break;
    case StopReason::output_closed:
      static_cast<void>(schedule.output_closed());
      break;
    case StopReason::signal:
      static_cast<void>(schedule.interrupted(why.signal, 1));
      break;
    case StopReason::second_signal:
      static_cast<void>(schedule.interrupted(why.signal, 2));
      break;
  }
}

/// The run's stop is one reason, which a stronger one that comes later overrides and a weaker one
/// never does; a second interrupt hurries the run, which still ends by the first. The signal the
/// process ends by and whether the run passed are decided by the same owner.
SELFTEST_TEST()
void a_runs_stop_gives_way_only_to_a_stronger_reason() {
  using runner::RunStop;
  using runner::StopReason;
  constexpr RunStop kLimit{.reason = StopReason::failure_limit};
  constexpr RunStop kClosed{.reason = StopReason::output_closed, .signal = SIGPIPE};
  constexpr RunStop kInterrupt{.reason = StopReason::signal, .signal = SIGINT};
  constexpr RunStop kSecond{.reason = StopReason::second_signal, .signal = SIGTERM};
  struct Row {
    std::string_view label;
    RunStop first;
    RunStop then;
    RunStop stands;
  };
  constexpr std::array rows{
      Row{"the failure limit, then an interrupt", kLimit, kInterrupt, kInterrupt},
      Row{"an interrupt, then the failure limit", kInterrupt, kLimit, kInterrupt},
      Row{"a closed output, then an interrupt", kClosed, kInterrupt, kInterrupt},
      Row{"an interrupt, then a closed output", kInterrupt, kClosed, kInterrupt},
      Row{"the failure limit, then a closed output", kLimit, kClosed, kClosed},
      Row{"an interrupt, then a second one", kInterrupt, kSecond,
          RunStop{.reason = StopReason::second_signal, .signal = SIGINT}},
      Row{"two at once, then a late interrupt", kSecond, kInterrupt, kSecond},
      Row{"nothing, then nothing", RunStop{}, RunStop{}, RunStop{}},
  };
  constexpr std::array kOne{runner::TestCase{.name = "t::never_runs", .run = never_runs}};
  const std::vector<const runner::TestCase*> tests{kOne.data()};
  for (const Row& row : rows) {
    NotRunReasons reporter;
    runner::TestSchedule schedule(tests, false, reporter, /*max_fail=*/1);
    tell(schedule, row.first, kOne[0]);
    tell(schedule, row.then, kOne[0]);
    const RunStop stands = schedule.stop_reason();
    const bool started = schedule.next() != nullptr;
    schedule.report_not_run();
    const std::vector<StopReason> not_run =
        row.stands.stopped() ? std::vector{row.stands.reason} : std::vector<StopReason>{};
    runner::check(stands == row.stands && schedule.summary().stop == row.stands &&
                      reporter.reasons == not_run && started != row.stands.stopped(),
                  std::string(row.label) + ": the run's stop is " +
                      std::to_string(static_cast<int>(stands.reason)) + " by signal " +
                      std::to_string(stands.signal));
  }

  // The signal the process ends by once its reports are complete.
  struct Ending {
    std::string_view label;
    RunStop stop;
    int late;            ///< a signal that came while the reports were written
    bool output_closed;  ///< the console's reader has gone since
    int signal;
  };
  constexpr std::array endings{
      Ending{"an interrupted run ends by its interrupt", kInterrupt, SIGTERM, true, SIGINT},
      Ending{"a hurried run ends by the first interrupt", kSecond, 0, false, SIGTERM},
      Ending{"a closed console ends the run by SIGPIPE", kClosed, 0, false, SIGPIPE},
      Ending{"a late signal ends a run stopped by no signal", kLimit, SIGHUP, true, SIGHUP},
      Ending{"a console closed at the end, by SIGPIPE", RunStop{}, 0, true, SIGPIPE},
      Ending{"nothing: the exit status says", RunStop{}, 0, false, 0},
  };
  for (const Ending& ending : endings) {
    const int signal =
        runner::RunEnd::ending_signal(ending.stop, ending.late, ending.output_closed);
    runner::check(signal == ending.signal,
                  std::string(ending.label) + ": ends by signal " + std::to_string(signal));
  }
  runner::RunSummary passing;
  passing.passed = 3;
  runner::RunSummary failing = passing;
  failing.failed = 1;
  runner::RunSummary leaving = passing;
  leaving.stray_processes = {"process 1 (sleep)"};
  runner::check(runner::RunEnd::passed(passing, true), "a run with no failure did not pass");
  runner::check(!runner::RunEnd::passed(passing, false),
                "a run whose report file is missing passed");
  runner::check(!runner::RunEnd::passed(failing, true), "a run with a failed test passed");
  runner::check(!runner::RunEnd::passed(leaving, true), "a run that left a process behind passed");
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/test_life_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
