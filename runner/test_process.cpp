/*
 * Runs one test in a child process and follows it until its report is made. start launches the
 * child through ChildProcess, with run_in_child as the child's work. The scheduler asks
 * next_deadline when to wake and then calls on_time, which sends still-running notices and, on a
 * timeout or a stop, sends SIGTERM to the child's process group, followed by SIGKILL once the
 * grace period ends. report drains the child's output, decodes its result record, and combines
 * these with the process's end and any leaked processes into a TestReport.
 */
#include "runner/test_process.hpp"

#include <csignal>
#include <string>

#include "runner/test_child.hpp"

namespace runner {
namespace {

// Starts the line on a fresh line even when the output so far lacks a trailing newline: "abc" plus
// "note" gives "abc\nnote\n".
void append_line(std::string& text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) {
    text += '\n';
  }
  text += line;
  text += '\n';
}

}  // namespace

base::Result<TestProcess> TestProcess::start(const TestCase& test, const ProcessSettings& settings,
                                             const SignalWatch* signals) {
  const bool capture = !settings.nocapture;
  base::Result<ChildProcess> child =
      ChildProcess::start(capture, [&](int result_fd) { run_in_child(test, signals, result_fd); });
  if (!child) {
    return std::unexpected(std::move(child.error()));
  }
  return TestProcess(test, std::move(*child), settings);
}

TestProcess::TestProcess(const TestCase& test, ChildProcess child, const ProcessSettings& settings)
    : test_(&test),
      child_(std::move(child)),
      settings_(&settings),
      started_(Clock::now()),
      next_notice_(started_ + settings.notice_interval) {}

// A result shorter than kSize means the child ended before writing its whole record.
bool TestProcess::recorded() const noexcept {
  return child_.result().size() == ChildRecord::kSize;
}

void TestProcess::begin_ending(Clock::time_point now) {
  // Only the first ending sends SIGTERM and sets the kill time; a later stop or timeout keeps that
  // deadline, and nothing is sent after SIGKILL.
  if (!kill_at_ && !killed_) {
    child_.signal_group(SIGTERM);
    kill_at_ = now + settings_->grace_period;
  }
}

void TestProcess::stop(int signal, Clock::time_point now) {
  // The first stopping signal is the one reported; a test already reported is left alone.
  if (stopped_by_ == 0 && !reported_) {
    stopped_by_ = signal;
    begin_ending(now);
  }
}

void TestProcess::kill_now() noexcept {
  child_.signal_group(SIGKILL);
  killed_ = true;
}

// While the process is ending, only the kill time matters; otherwise the wake is the earlier of
// the next notice and the timeout. With notices every 10 s and a 25 s timeout, it wakes at 10, 20
// and then 25.
std::optional<TestProcess::Clock::time_point> TestProcess::next_deadline() const {
  if (reported_ || killed_) {
    return std::nullopt;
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

void TestProcess::on_time(Clock::time_point now, TestSchedule& schedule) {
  if (reported_ || killed_) {
    return;
  }
  if (kill_at_) {
    if (now >= *kill_at_) {
      kill_now();
    }
    return;
  }
  if (settings_->timeout && now - started_ >= *settings_->timeout) {
    timed_out_ = true;
    begin_ending(now);
    return;
  }
  // Catches up on notices missed by a late wake: with a 10 s interval and next notice due at 10, a
  // wake at 35 sends notices at 10, 20 and 30, and the next one falls due at 40.
  while (now >= next_notice_) {
    schedule.still_running(*test_, next_notice_ - started_);
    next_notice_ += settings_->notice_interval;
  }
}

TestReport TestProcess::report(const std::optional<ProcessEnd>& end,
                               const std::vector<ProcessInfo>& leaked) {
  reported_ = true;
  child_.read_available();
  TestReport report{.test = test_,
                    .outcome = Outcome::failed,
                    .output = child_.take_output(),
                    .elapsed = Clock::now() - started_};
  const std::optional<ChildRecord> record = decode_record(child_.result());
  std::string note;
  // A stop or a timeout outranks any record the child sent, so the outcome stays failed; elapsed
  // is taken from the record only when one is used.
  if (stopped_by_ != 0) {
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
  // Any leaked process fails the test, even one whose record says it passed.
  for (const ProcessInfo& process : leaked) {
    append_line(report.output, leak_line(process));
    report.outcome = Outcome::failed;
  }
  return report;
}

}  // namespace runner
