#include "runner/process/supervised_test.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <string>

#include "runner/process/child_main.hpp"
#include "runner/process/process_control.hpp"

// NOLINTNEXTLINE(readability-redundant-declaration): POSIX leaves it to the program to declare
extern char** environ;

namespace runner {
namespace {

void append_line(std::string& text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) {
    text += '\n';
  }
  text += line;
  text += '\n';
}

/// Whether `process` is below this one: a child of it, or of one of its descendants. A tracer
/// that the test started is, once the test's process has exited: it came to the runner as its
/// subreaper.
bool is_below_this_process(const ProcessInfo& process) {
  constexpr int kMostGenerations = 64;
  const pid_t self = getpid();
  pid_t parent = process.parent;
  for (int generation = 0; generation < kMostGenerations && parent > 1; ++generation) {
    if (parent == self) {
      return true;
    }
    const std::optional<ProcessInfo> above = read_process(parent);
    if (!above) {
      return false;
    }
    parent = above->parent;
  }
  return false;
}

}  // namespace

std::vector<ProcessInfo> said_after_the_tests(std::span<const ProcessInfo> killed_tree,
                                              std::size_t named_in_report,
                                              std::span<const ProcessInfo> left) {
  const std::span<const ProcessInfo> unnamed =
      killed_tree.subspan(std::min(named_in_report, killed_tree.size()));
  std::vector<ProcessInfo> said(unnamed.begin(), unnamed.end());
  for (const ProcessInfo& process : left) {
    if (std::ranges::none_of(
            killed_tree, [&](const ProcessInfo& known) { return same_process(known, process); })) {
      said.push_back(process);
    }
  }
  return said;
}

base::Result<SupervisedTest> SupervisedTest::start(const TestCase& test,
                                                   const ProcessSettings& settings,
                                                   const SignalBlock& blocked) {
  base::Result<ChildHandle> child = ChildHandle::start(!settings.nocapture, [&](int result_fd) {
    if (settings.environment != nullptr) {
      environ = settings.environment;  // prepared before the fork: nothing to allocate here
    }
    run_in_child(test, blocked, result_fd);
  });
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
      life_(Clock::now(), settings.limits) {}

bool SupervisedTest::recorded() const noexcept {
  return child_.result().record_of(child_.forked_pid()).has_value();
}

LifeActions SupervisedTest::advance(Sighting seen, const std::vector<ProcessInfo>& leftovers,
                                    TestSchedule& schedule) {
  const Questions asked = life_.questions(seen);
  if (asked.read_first) {
    child_.read_available();
  }
  seen.recorded = recorded();
  if (asked.whether_leaving) {
    // Where the child cannot be seen (no /proc), it is taken as staying, and killed.
    seen.on_its_way_out = is_leaving(child_.pid()) || child_.has_ended();
  }
  LifeActions act = life_.advance(seen);
  for (const std::chrono::nanoseconds elapsed : act.notices) {
    schedule.still_running(*test_, elapsed);
  }
  if (act.terminate) {
    child_.signal_group(SIGTERM);
    child_.signal_group(SIGCONT);  // a paused test acts on it, and gets its grace period
  }
  if (act.kill_tree && child_.pid() > 0) {
    std::ranges::move(kill_tree(child_.pid()), std::back_inserter(killed_tree_));
  }
  std::optional<ProcessEnd> end;
  if (act.reap) {
    child_.signal_group(SIGKILL);  // whatever of its group no listing saw
    end = child_.try_reap();
  }
  if (act.report) {
    schedule.finished(
        compose_report(end, act.charge_leftovers ? leftovers : std::vector<ProcessInfo>{}));
  }
  if (act.give_up) {
    given_up_ = child_.abandon();
  }
  return act;
}

void SupervisedTest::note_tracer_hold(bool held) {
  held_ = false;
  if (!held) {
    return;
  }
  const pid_t tracer = tracer_of(child_.pid());
  if (tracer == getpid()) {
    child_.free_traced_tasks();  // one of its threads: its end is this process's to wait for
    held_ = true;
    return;
  }
  const std::optional<ProcessInfo> found = tracer > 0 ? read_process(tracer) : std::nullopt;
  if (!found) {
    held_ = true;  // let go since, or not yet readable: looked at again soon
    return;
  }
  if (!is_below_this_process(*found)) {
    return;  // a debugger of the user's: its to let go, at a pace of its own
  }
  held_ = true;
  if (std::ranges::none_of(
          killed_tree_, [&](const ProcessInfo& killed) { return same_process(killed, *found); })) {
    std::ranges::move(kill_processes({*found}), std::back_inserter(killed_tree_));
  }
}

void SupervisedTest::note_pause(int signal, TestSchedule& schedule) {
  if (signal != 0 && signal != pause_noted_ && !life_.reported()) {
    schedule.paused(*test_, signal_description(signal));
  }
  pause_noted_ = signal;
}

TestReport SupervisedTest::compose_report(const std::optional<ProcessEnd>& end,
                                          const std::vector<ProcessInfo>& leaked) {
  child_.read_available();
  const std::optional<ChildRecord> record = child_.result().record_of(child_.forked_pid());
  const Verdict verdict = judge_end(EndSeen{.cause = life_.cause().value_or(EndCause{}),
                                            .record = record,
                                            .result_overflowed = child_.result().overflowed(),
                                            .end = end,
                                            .timeout = settings_->limits.timeout,
                                            .required = test_->required_end});
  TestReport report{.test = test_,
                    .outcome = verdict.outcome,
                    .output = child_.take_output(),
                    .elapsed = Clock::now() - life_.started()};
  if (record && verdict.note.empty()) {
    report.elapsed = record->elapsed;
  }
  if (!verdict.note.empty()) {
    // The runner's own line is the cause: it knows how the test ended.
    append_line(report.output, verdict.note);
    report.failure = verdict.kind;
    report.cause = verdict.note;
  } else if (report.outcome == Outcome::failed) {
    // The test's process said why, in its record (a failure without the runner's line has one):
    // the output, which anything the test started writes into, is never read for it.
    report.failure = record ? record->failure : FailureKind::check;
    report.cause = cause_line(record ? std::string_view(record->cause) : std::string_view());
  }
  std::vector<ProcessInfo> all = killed_tree_;
  reported_kills_ = killed_tree_.size();
  for (const ProcessInfo& process : leaked) {
    if (std::ranges::none_of(
            all, [&](const ProcessInfo& known) { return same_process(known, process); })) {
      all.push_back(process);
    }
  }
  for (const ProcessInfo& process : all) {
    const std::string line = leak_line(process);
    append_line(report.output, line);
    report.outcome = Outcome::failed;
    if (report.failure == FailureKind::none) {
      report.failure = FailureKind::leak;
      report.cause = line;
    }
  }
  return report;
}

}  // namespace runner
