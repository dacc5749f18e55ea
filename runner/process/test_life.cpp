#include "runner/process/test_life.hpp"

#include <algorithm>

namespace runner {

TestLife::TestLife(Clock::time_point started, const LifeLimits& limits)
    : limits_(limits), started_(started), next_notice_(started + limits.notice_interval) {
  if (limits_.timeout) {
    deadline_ = started_ + *limits_.timeout;
  }
}

bool TestLife::reported() const noexcept {
  return phase_ == Phase::leaving || phase_ == Phase::lingered || phase_ == Phase::hurried ||
         phase_ == Phase::reaped;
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

bool TestLife::asks_whether_leaving(Clock::time_point now) const {
  return phase_ == Phase::leaving && due(now);
}

void TestLife::paused(std::chrono::nanoseconds pause) {
  if (pause <= std::chrono::nanoseconds::zero() || phase_ == Phase::reaped) {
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

void TestLife::end_with(EndCause cause) {
  if (!cause_) {
    cause_ = cause;
  }
}

LifeActions TestLife::advance(const Sighting& seen) {
  LifeActions act;
  if (phase_ == Phase::reaped) {
    return act;
  }
  const Clock::time_point leave_by = seen.now + limits_.grace_period;
  // A record seen now wins over whatever else this wake-up acts on: it comes first. Once the
  // test is being ended, its cause stays, but its report need not wait for the exit.
  if (seen.recorded && (phase_ == Phase::running || phase_ == Phase::ending)) {
    end_with(EndCause{.kind = EndCause::Kind::record});
    act.report = true;
    enter(Phase::leaving, leave_by);
  }
  if (seen.interrupt != 0 && phase_ == Phase::running) {
    end_with(EndCause{.kind = EndCause::Kind::stopped, .signal = seen.interrupt});
    act.terminate = true;
    enter(Phase::ending, leave_by);
  }
  if (seen.hurry && (phase_ == Phase::ending || phase_ == Phase::leaving)) {
    act.kill_tree = true;
    enter(phase_ == Phase::ending ? Phase::killed : Phase::hurried, std::nullopt);
  }
  switch (phase_) {
    case Phase::running:
      if (due(seen.now)) {
        end_with(EndCause{.kind = EndCause::Kind::timed_out});
        act.terminate = true;
        enter(Phase::ending, leave_by);
        break;
      }
      for (; seen.now >= next_notice_; next_notice_ += limits_.notice_interval) {
        act.notices.push_back(next_notice_ - started_);
      }
      break;
    case Phase::ending:
      if (due(seen.now)) {
        act.kill_tree = true;
        enter(Phase::killed, std::nullopt);
      }
      break;
    case Phase::leaving:
      if (due(seen.now) && !seen.exited) {
        if (seen.on_its_way_out) {
          // A large test's memory takes the kernel a while to free.
          deadline_ = leave_by;
        } else {
          act.kill_tree = true;
          enter(Phase::lingered, std::nullopt);
        }
      }
      break;
    default:
      break;
  }
  if (seen.exited) {
    act.reap = true;
    if (!reported()) {
      end_with(EndCause{.kind = EndCause::Kind::exited});
      act.report = true;
    }
    act.lingered = phase_ == Phase::lingered;
    enter(Phase::reaped, std::nullopt);
  }
  return act;
}

}  // namespace runner
