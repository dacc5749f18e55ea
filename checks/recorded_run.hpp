// What the checks that drive the runner inside their own process share: a reporter that
// records a run's events, a run of a table through an executor, and a process listing of its
// own in which a child cannot die.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "checks/harness.hpp"
#include "runner/check.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/process/process_executor.hpp"
#include "runner/test_table.hpp"

namespace checks {

/// Records every event of a run as a line of text.
class RecordingReporter final : public runner::Reporter {
 public:
  void run_started(const runner::RunStart& start) override {
    events.push_back("run_started " + std::to_string(start.selected));
  }
  void test_started(const runner::TestCase& test) override {
    events.push_back("test_started " + std::string(test.name));
  }
  void test_finished(const runner::TestReport& report) override {
    constexpr std::array kOutcomes{"passed", "failed", "ignored"};
    events.push_back("test_finished " + std::string(report.test->name) + " " +
                     kOutcomes[static_cast<std::size_t>(report.outcome)] + " [" + report.output +
                     "]");
  }
  void test_not_run(const runner::TestCase& test, runner::StopReason why) override {
    events.push_back("test_not_run " + std::string(test.name) +
                     (why == runner::StopReason::failure_limit ? " max_fail" : " signal"));
  }
  void run_finished(const runner::RunSummary& summary) override {
    events.push_back("run_finished " + std::to_string(summary.passed) + " " +
                     std::to_string(summary.failed) + " " + std::to_string(summary.ignored) +
                     (summary.not_run != 0 ? " not_run " + std::to_string(summary.not_run) : ""));
    for (const std::string& stray : summary.stray_processes) {
      events.push_back("stray " + stray);
    }
  }
  void test_still_running(const runner::TestCase& test, std::chrono::nanoseconds elapsed) override {
    events.push_back(
        "test_still_running " + std::string(test.name) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }

  std::vector<std::string> events;
};

/// A process executor with the signal watch that wakes it, which outlives it.
class WatchedExecutor {
 public:
  explicit WatchedExecutor(const runner::ProcessSettings& settings) {
    base::Result<std::unique_ptr<runner::SignalWatch>> started = runner::SignalWatch::start();
    if (!started) {
      runner::fail("no signal watch: " + std::string(started.error().message()));
    }
    watch_ = std::move(*started);
    executor_ = runner::make_process_executor(settings, *watch_);
  }
  runner::Executor& operator*() const { return *executor_; }

 private:
  std::unique_ptr<runner::SignalWatch> watch_;
  std::unique_ptr<runner::Executor> executor_;
};

/// The events of a run of every test of `table` through `executor`, stopped after `max_fail`
/// failures (never when 0).
inline std::vector<std::string> events_of(runner::Executor& executor,
                                          std::span<const runner::TestCase> table,
                                          std::size_t max_fail = 0) {
  std::vector<const runner::TestCase*> tests;
  for (const runner::TestCase& test : table) {
    tests.push_back(&test);
  }
  RecordingReporter reporter;
  static_cast<void>(runner::run_tests(tests, runner::RunStart{.selected = tests.size()}, false,
                                      executor, reporter, max_fail));
  return reporter.events;
}

/// `lines`, each ended by a line break.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

/// A listing root in which this process can be given one child that no kill ends: its pid is past
/// the largest a kernel gives, so no signal reaches a real process, and its entry stays as
/// written.
class UndyingChildListing {
 public:
  static constexpr pid_t kPid = 4194321;
  static constexpr pid_t kGroup = 4194320;

  /// The root, with no child listed yet for the process `parent`.
  explicit UndyingChildListing(pid_t parent) : root_(folder_.path()), parent_(parent) {
    std::filesystem::create_directories(task());
    std::filesystem::create_directories(root_ / std::to_string(kPid));
    std::ofstream(task() / "children").flush();
  }
  UndyingChildListing(const UndyingChildListing&) = delete;
  UndyingChildListing& operator=(const UndyingChildListing&) = delete;

  [[nodiscard]] std::string root() const { return root_.string(); }

  /// Lists no child below the parent.
  void unlist_child() const { std::ofstream(task() / "children").flush(); }

  /// Lists the undying child below the parent.
  void list_child() const {
    std::ofstream(task() / "children") << kPid << " ";
    std::ofstream(root_ / std::to_string(kPid) / "stat")
        << kPid << " (undying) D " << parent_ << " " << kGroup
        << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 4242 0 0\n";
  }

 private:
  [[nodiscard]] std::filesystem::path task() const {
    return root_ / std::to_string(parent_) / "task" / std::to_string(parent_);
  }

  ScratchFolder folder_;
  std::filesystem::path root_;
  pid_t parent_;
};

}  // namespace checks
