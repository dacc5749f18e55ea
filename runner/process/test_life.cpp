#include "runner/process/test_life.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

namespace runner {
namespace {

/// The least time before a child that should be gone is looked for again.
constexpr std::chrono::milliseconds kLookAgainAfter{100};

}  // namespace

TestLife::TestLife(Clock::time_point started, const LifeLimits& limits)
    : limits_(limits), started_(started), next_notice_(started + limits.notice_interval) {
  if (limits_.timeout) {
    deadline_ = started_ + *limits_.timeout;
  }
}

std::optional<TestLife::Clock::time_point> TestLife::next_wake() const {
  if (phase_ == Phase::running) {
    return deadline_ ? std::min(*deadline_, next_notice_) : next_notice_;
  }
  return deadline_;
}

bool TestLife::due(Clock::time_point now) const {
  return deadline_ && now >= *deadline_;
}

Questions TestLife::questions(const Sighting& seen) const {
  return Questions{
      // Whatever is acted on now, a record that has arrived must be seen first to win over it.
      .read_first = !over() && (seen.exited || due(seen.now) ||
                                (seen.stop.ends_tests() && phase_ == Phase::running)),
      .whether_leaving = reported_ && phase_ == Phase::ending && due(seen.now) && !seen.exited,
  };
}

void TestLife::paused(std::chrono::nanoseconds pause) {
  if (pause <= std::chrono::nanoseconds::zero() || over()) {
    return;
  }
  started_ += pause;
  next_notice_ += pause;
  if (deadline_) {
    *deadline_ += pause;
  }
}

void TestLife::enter(Phase phase, std::optional<Clock::time_point> deadline) {
  phase_ = phase;
  deadline_ = deadline;
}

void TestLife::killed(Kill why, Clock::time_point look_again_by) {
  kill_ = why;
  looks_ = 0;
  // Its end is awaited from SIGCHLD; the deadline only makes sure that it is looked for again,
  // should that signal never wake the runner.
  enter(Phase::killed, look_again_by);
}

void TestLife::end_with(EndCause cause) {
  if (!cause_) {
    cause_ = cause;
  }
}

LifeActions TestLife::advance(const Sighting& seen) {
  LifeActions act;
  if (over()) {
    return act;
  }
  const Clock::time_point leave_by = seen.now + limits_.grace_period;
  // When a child that should be gone is looked for again: never sooner than this, whatever the
  // grace period, so that a grace of zero cannot make the runner spin.
  const Clock::time_point look_again_by =
      seen.now + std::max<std::chrono::nanoseconds>(limits_.grace_period, kLookAgainAfter);
  // A record seen now wins over whatever else this wake-up acts on: it comes first. Once the
  // test is being ended, its cause stays, but its report need not wait for the exit.
  if (seen.recorded && !reported_ && (phase_ == Phase::running || phase_ == Phase::ending)) {
    end_with(EndCause{.kind = EndCause::Kind::record});
    act.report = true;
    reported_ = true;
    enter(Phase::ending, leave_by);
  }
  if (seen.stop.ends_tests() && phase_ == Phase::running) {
    end_with(EndCause{.kind = EndCause::Kind::stopped, .signal = seen.stop.signal});
    act.terminate = !seen.exited;  // an ended child is reaped below, and signalled no more
    enter(Phase::ending, leave_by);
  }
  if (seen.stop.hurries() && phase_ == Phase::ending && !seen.exited) {
    act.kill_tree = true;
    killed(Kill::hurried, look_again_by);
  }
  if (phase_ == Phase::running) {
    // An exit seen now happened before this look, and may have come well before the deadline
    // (a wake-up was late): the test ended by itself.
    if (due(seen.now) && !seen.exited) {
      end_with(EndCause{.kind = EndCause::Kind::timed_out});
      act.terminate = !seen.exited;
      enter(Phase::ending, leave_by);
    } else {
      for (; seen.now >= next_notice_; next_notice_ += limits_.notice_interval) {
        act.notices.push_back(next_notice_ - started_);
      }
    }
  } else if (phase_ == Phase::ending && due(seen.now) && !seen.exited) {
    // A child that has ended is reaped below, with what is left of its group; its pid is acted
    // on no more (it may be reaped by someone else already, and the pid another process's).
    if (!reported_) {
      act.kill_tree = true;
      killed(Kill::grace_over, look_again_by);
    } else if (seen.on_its_way_out && ++looks_ < kMostLooksAfterKill) {
      deadline_ = look_again_by;  // a large test's memory takes the kernel a while to free
    } else {
      act.kill_tree = true;
      killed(Kill::lingered, look_again_by);
    }
  } else if (phase_ == Phase::killed && due(seen.now) && !seen.exited) {
    // Killed, and still there: held by a tracer, or stuck in the kernel. It is looked for again
    // a few times, or once after a second interrupt; then the run goes on without it.
    if (kill_ == Kill::hurried || seen.stop.hurries() || ++looks_ >= kMostLooksAfterKill) {
      act.give_up = true;
      if (!reported_) {
        act.report = true;
        reported_ = true;
      }
      enter(Phase::left, std::nullopt);
      return act;
    }
    deadline_ = look_again_by;
  }
  if (seen.exited) {
    act.reap = true;
    if (!reported_) {
      end_with(EndCause{.kind = EndCause::Kind::exited});
      act.report = true;
      act.charge_leftovers = true;
      reported_ = true;
    }
    act.lingered = kill_ == Kill::lingered;
    enter(Phase::reaped, std::nullopt);
  }
  return act;
}

Verdict judge_end(const EndSeen& seen) {
  if (seen.result_overflowed) {
    // Whatever the record said: a pipe that carried more than any record is not to be trusted.
    return {.outcome = Outcome::failed,
            .note = "the test's result pipe carried more than " + std::to_string(kResultLimit) +
                    " bytes: a process other than the test's own wrote into it",
            .kind = FailureKind::runner};
  }
  switch (seen.cause.kind) {
    case EndCause::Kind::stopped:
      return {
          .outcome = Outcome::failed,
          .note = "test killed: the run was stopped by " + signal_description(seen.cause.signal),
          .kind = FailureKind::interrupt};
    case EndCause::Kind::timed_out:
      return {.outcome = Outcome::failed,
              .note = "test timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         seen.timeout.value_or(std::chrono::seconds{}))
                                         .count()) +
                      " s and was killed",
              .kind = FailureKind::timeout};
    case EndCause::Kind::record:
      if (seen.record && seen.record->passed && seen.required.kind != RequiredEnd::Kind::none) {
        return {.outcome = Outcome::failed,
                .note = "test finished, but it is required to " + required_end_text(seen.required),
                .kind = FailureKind::check};
      }
      if (seen.record) {
        return {.outcome = seen.record->passed ? Outcome::passed : Outcome::failed,
                .note = {},
                .kind = FailureKind::none};
      }
      break;
    case EndCause::Kind::exited:
      break;
  }
  if (seen.end && seen.end->lost) {
    return {.outcome = Outcome::failed,
            .note =
                "test's process ended before the test finished, and how is not known: a "
                "handler of the program's reaped it",
            .kind = FailureKind::exit};
  }
  if (seen.end) {
    const RequiredEnd came_to =
        seen.end->signalled ? killed_by(seen.end->code) : exited_with(seen.end->code);
    if (came_to == seen.required) {
      return {.outcome = Outcome::passed, .note = {}, .kind = FailureKind::none};
    }
    std::string note = seen.end->signalled
                           ? "test killed by " + signal_description(seen.end->code)
                           : "test ended its process with exit status " +
                                 std::to_string(seen.end->code) + " before it finished";
    if (seen.required.kind != RequiredEnd::Kind::none) {
      note += "; it is required to " + required_end_text(seen.required);
    }
    return {.outcome = Outcome::failed,
            .note = std::move(note),
            .kind = seen.end->signalled ? FailureKind::crash : FailureKind::exit};
  }
  return {.outcome = Outcome::failed,
          .note = "test sent a result the runner cannot read",
          .kind = FailureKind::runner};
}

std::string required_end_text(const RequiredEnd& end) {
  switch (end.kind) {
    case RequiredEnd::Kind::signal:
      return "be killed by " + signal_description(end.value);
    case RequiredEnd::Kind::exit_status:
      return "end its process with exit status " + std::to_string(end.value);
    case RequiredEnd::Kind::none:
      break;
  }
  return "pass";
}

std::string signal_description(int number) {
  const char* abbreviation = sigabbrev_np(number);
  const char* description = sigdescr_np(number);
  std::string text = "signal ";
  if (abbreviation != nullptr) {
    text += "SIG" + std::string(abbreviation);
  } else if (number >= SIGRTMIN && number <= SIGRTMAX) {
    // The C library keeps the lowest real-time signals for itself, so they are named as users
    // send them: relative to the first one left to programs.
    text += "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  } else {
    text += std::to_string(number);
  }
  if (description != nullptr) {
    text += " (";
    text += description;
    text += ")";
  }
  return text;
}

}  // namespace runner
