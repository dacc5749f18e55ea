#include "runner/process/supervised_test.hpp"

#include <algorithm>
#include <csignal>
#include <string>

#include "runner/process/child_main.hpp"
#include "runner/process/signal_watch.hpp"

namespace runner {
namespace {

void append_line(std::string& text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) {
    text += '\n';
  }
  text += line;
  text += '\n';
}

}  // namespace

base::Result<SupervisedTest> SupervisedTest::start(const TestCase& test,
                                                   const ProcessSettings& settings,
                                                   const SignalWatch* signals) {
  const bool capture = !settings.nocapture;
  // The runner's handlers must not run in the child before it has put back its own.
  const SignalBlock blocked(signals);
  base::Result<ChildHandle> child =
      ChildHandle::start(capture, [&](int result_fd) { run_in_child(test, blocked, result_fd); });
  if (!child) {
    return std::unexpected(std::move(child.error()));
  }
  return SupervisedTest(test, std::move(*child), settings);
}

SupervisedTest::SupervisedTest(const TestCase& test, ChildHandle child,
                               const ProcessSettings& settings)
    : test_(&test),
      child_(std::move(child)),
      settings_(&settings),
      started_(Clock::now()),
      next_notice_(started_ + settings.notice_interval) {}

bool SupervisedTest::recorded() const noexcept {
  return decode_record(child_.result(), child_.forked_pid()).has_value();
}

void SupervisedTest::begin_ending(Clock::time_point now) {
  if (!kill_at_ && !killed_) {
    child_.signal_group(SIGTERM);
    kill_at_ = now + settings_->grace_period;
  }
}

void SupervisedTest::stop(int signal, Clock::time_point now) {
  if (stopped_by_ != 0 || reported_) {
    return;
  }
  child_.read_available();
  if (!recorded()) {
    stopped_by_ = signal;
    begin_ending(now);
  }
}

void SupervisedTest::kill_now() {
  if (killed_ || child_.pid() <= 0) {
    return;
  }
  for (ProcessInfo& process : kill_tree(child_.pid())) {
    killed_tree_.push_back(std::move(process));
  }
  killed_ = true;
}

std::optional<SupervisedTest::Clock::time_point> SupervisedTest::next_deadline() const {
  if (killed_) {
    return std::nullopt;
  }
  if (reported_) {
    return leave_by_;
  }
  if (kill_at_) {
    return *kill_at_;
  }
  Clock::time_point wake = next_notice_;
  if (settings_->timeout) {
    wake = std::min(wake, started_ + *settings_->timeout);
  }
  return wake;
}

void SupervisedTest::on_time(Clock::time_point now, TestSchedule& schedule) {
  if (killed_) {
    return;
  }
  if (reported_) {
    if (leave_by_ && now >= *leave_by_ && !child_.has_ended()) {
      if (is_leaving(child_.pid())) {
        // Ending already: a large test's memory takes the kernel a while to free.
        leave_by_ = now + settings_->grace_period;
      } else {
        lingered_ = true;
        kill_now();
      }
    }
    return;
  }
  if (kill_at_) {
    if (now >= *kill_at_) {
      kill_now();
    }
    return;
  }
  if (settings_->timeout && now - started_ >= *settings_->timeout) {
    // A record that has come by now wins over the deadline.
    child_.read_available();
    if (recorded()) {
      return;
    }
    timed_out_ = true;
    begin_ending(now);
    return;
  }
  while (now >= next_notice_) {
    schedule.still_running(*test_, next_notice_ - started_);
    next_notice_ += settings_->notice_interval;
  }
}

TestReport SupervisedTest::report(const std::optional<ProcessEnd>& end,
                                  const std::vector<ProcessInfo>& leaked) {
  reported_ = true;
  leave_by_ = Clock::now() + settings_->grace_period;
  child_.read_available();
  TestReport report{.test = test_,
                    .outcome = Outcome::failed,
                    .output = child_.take_output(),
                    .elapsed = Clock::now() - started_};
  const std::optional<ChildRecord> record = decode_record(child_.result(), child_.forked_pid());
  std::string note;
  if (child_.result_overflowed()) {
    note = "the test's result pipe carried more than " + std::to_string(kResultLimit) +
           " bytes: a process other than the test's own wrote into it";
  } else if (stopped_by_ != 0) {
    note = "test killed: the run was stopped by " + signal_description(stopped_by_);
  } else if (timed_out_) {
    note = "test timed out after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              settings_->timeout.value_or(std::chrono::seconds{}))
                              .count()) +
           " s and was killed";
  } else if (record) {
    report.outcome = record->passed ? Outcome::passed : Outcome::failed;
    report.elapsed = record->elapsed;
  } else if (end && end->signalled) {
    note = "test killed by " + signal_description(end->code);
  } else if (end) {
    note = "test ended its process with exit status " + std::to_string(end->code) +
           " before it finished";
  } else {
    note = "test sent a result the runner cannot read";
  }
  if (!note.empty()) {
    append_line(report.output, note);
  }
  std::vector<ProcessInfo> all = killed_tree_;
  for (const ProcessInfo& process : leaked) {
    if (std::ranges::none_of(all,
                             [&](const ProcessInfo& known) { return known.pid == process.pid; })) {
      all.push_back(process);
    }
  }
  for (const ProcessInfo& process : all) {
    append_line(report.output, leak_line(process));
    report.outcome = Outcome::failed;
  }
  return report;
}

}  // namespace runner
