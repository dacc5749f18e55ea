// The events of a run, as the schedule passes them to a reporter, which turns them into one
// output format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/layer.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Why a run stops, weakest first: a stronger reason that comes later overrides a weaker one,
/// never the other way round.
enum class StopReason : std::uint8_t {
  none,           ///< the run goes on
  failure_limit,  ///< --max-fail was reached: no test starts, the running ones finish
  output_closed,  ///< the console's reader has gone: the running tests are ended
  signal,         ///< an interrupt: the running tests are ended, given a grace period
  second_signal,  ///< another interrupt: what is still running is killed at once
};

/// The run's stop: its reason, and the signal that the run ends by once its reports are written.
struct RunStop {
  StopReason reason = StopReason::none;
  /// The interrupt that stopped the run, SIGPIPE for a closed output; 0 for the others.
  int signal = 0;

  /// Whether no further test starts.
  [[nodiscard]] constexpr bool stopped() const noexcept { return reason != StopReason::none; }
  /// Whether the running tests are ended too.
  [[nodiscard]] constexpr bool ends_tests() const noexcept {
    return reason >= StopReason::output_closed;
  }
  /// Whether they are killed at once, without a grace period.
  [[nodiscard]] constexpr bool hurries() const noexcept {
    return reason == StopReason::second_signal;
  }

  /// This stop, overridden by `later` where it is stronger. A second interrupt only hurries the
  /// run: the run still ends by the signal that stopped it.
  [[nodiscard]] constexpr RunStop overridden_by(const RunStop& later) const noexcept {
    if (later.reason <= reason) {
      return *this;
    }
    if (reason == StopReason::signal && later.reason == StopReason::second_signal) {
      return RunStop{.reason = later.reason, .signal = signal};
    }
    return later;
  }

  friend constexpr bool operator==(const RunStop&, const RunStop&) = default;
};

/// Where each test runs: in a child process of its own, or on a worker thread of the runner.
enum class Isolation { process, thread };

enum class Outcome { passed, failed, ignored };

/// Why a test failed, as the machine reports name it. A check that did not hold (or a leak, which
/// the test finished to be charged with) is a failure in JUnit's sense; every other kind is a
/// test that could not finish, an error.
enum class FailureKind {
  none,       ///< the test did not fail
  check,      ///< a failed check, an error value, an exception, an unexpected pass, a sanitizer
  leak,       ///< a process (or memory) the test left behind
  crash,      ///< its process was killed by a signal
  exit,       ///< its process ended before the test finished
  timeout,    ///< it ran past --timeout and was killed
  interrupt,  ///< it was killed because the run was stopped by a signal
  runner,     ///< the runner could not run it or read its result
};

/// The name of `kind` in the machine reports ("check", "crash", ...); "" for none.
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind);

/// Whether a test that failed by `kind` could not finish (JUnit's error), rather than finished
/// with a check that did not hold (JUnit's failure).
[[nodiscard]] bool failure_is_error(FailureKind kind);

/// The most bytes of a failure's cause that a report carries: a CI server shows it as the
/// failure's title, and a report keeps the whole text in the test's output beside it. Small
/// enough that the record a test's process sends with it arrives whole.
inline constexpr std::size_t kCauseLimit = 1024;

/// The cause that the failure text `text` gives: its first line, cut to kCauseLimit bytes in all
/// with a count of the rest ("... [... 812 bytes more]"); "test failed" where that line is blank.
/// A cause passes through unchanged.
[[nodiscard]] std::string cause_line(std::string_view text);

/// How one selected test ended.
struct TestReport {
  const TestCase* test;
  Outcome outcome;
  std::string output;  ///< what the test wrote through the runner (kept unless --nocapture)
  std::chrono::nanoseconds elapsed{};
  FailureKind failure = FailureKind::none;  ///< set for a failed test
  /// For a failed test, the one line that says why (also in `output`): the runner's own, or the
  /// one that the test's failure itself carried, never a line taken from `output`.
  std::string cause{};
};

struct RunStart {
  std::size_t selected = 0;
  std::size_t filtered_out = 0;
  unsigned workers = 1;  ///< tests at a time
  Isolation isolation = Isolation::process;
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{};
  RunStop stop;              ///< why the run stopped early, if it did
  std::size_t not_run = 0;   ///< selected tests never started: the run stopped before them
  std::size_t max_fail = 0;  ///< failures after which no test starts, or 0 for no limit
  bool failure_limit_reached = false;
  /// Processes left running by tests, which no one test could be held to: killed, and a failure
  /// of the run.
  std::vector<std::string> stray_processes;
};

/// Receives the events of one run in order; test events may come from any worker thread, but
/// never two at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(const RunStart& start) = 0;
  virtual void test_started(const TestCase& test) = 0;
  virtual void test_finished(const TestReport& report) = 0;
  virtual void run_finished(const RunSummary& summary) = 0;
  /// A test has been running for `elapsed`, a whole number of notice intervals (a minute unless
  /// set otherwise), and has not finished yet; makes a hang visible while it lasts.
  virtual void test_still_running(const TestCase& /*test*/, std::chrono::nanoseconds /*elapsed*/) {}
  /// A test's process was paused by job control (`how`: "signal SIGTTOU (...)"), not by the
  /// runner: it stays so until someone continues it or its timeout ends it; makes the stall
  /// visible.
  virtual void test_paused(const TestCase& /*test*/, std::string_view /*how*/) {}
  /// A selected test was never started, because the run stopped before it (`why`); reported
  /// after every test that did run, before the run's end.
  virtual void test_not_run(const TestCase& test, StopReason why) = 0;
};

}  // namespace runner
