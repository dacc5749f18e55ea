#include "runner/reports/human_report.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/kept_output.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;

/// A run at least this long names its slowest tests at the end of the pretty report.
constexpr std::chrono::nanoseconds kLongRun = 2s;

/// How many of the slowest tests a long run names.
constexpr std::size_t kSlowestShown = 5;

/// Characters of the time column of the pretty report, such as "  0.012 s".
constexpr std::size_t kTimeWidth = 9;

/// `elapsed` right-aligned in kTimeWidth characters: milliseconds up to 999.999 s, whole seconds
/// beyond, so that the names after it line up whatever the times.
std::string time_column(std::chrono::nanoseconds elapsed) {
  std::string time =
      elapsed < 1000s
          ? format_seconds(elapsed)
          : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  time += " s";
  return std::string(kTimeWidth > time.size() ? kTimeWidth - time.size() : 0, ' ') + time;
}

/// Marks of the terse report before a line break.
constexpr std::size_t kMarksPerLine = 80;

std::string indented(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += "    ";
    out += text.substr(0, end);
    out += '\n';
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

class HumanReporter final : public Reporter {
 public:
  HumanReporter(bool terse, ReportSettings settings, std::FILE* out)
      : terse_(terse), settings_(std::move(settings)), out_(out) {}

  void run_started(const RunStart& start) override {
    if (terse_) {
      return;
    }
    std::string line =
        "running " + std::to_string(start.selected) + (start.selected == 1 ? " test" : " tests");
    switch (start.isolation) {
      case Isolation::process:
        line += ", each in a process of its own, " + std::to_string(start.workers) + " at a time";
        break;
      case Isolation::thread:
        line +=
            " on " + std::to_string(start.workers) + (start.workers == 1 ? " thread" : " threads");
        break;
    }
    write(line + "\n");
  }

  void test_started(const TestCase&) override {}

  void test_still_running(const TestCase& test, std::chrono::nanoseconds elapsed) override {
    if (!terse_) {
      write("  running  " + std::string(test.name) + " has been running for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
            " s\n");
    }
  }

  void test_paused(const TestCase& test, std::string_view how) override {
    if (!terse_) {
      write("  running  " + std::string(test.name) + " was stopped by " + std::string(how) + "\n");
    }
  }

  void test_not_run(const TestCase&, StopReason) override {}

  void test_finished(const TestReport& report) override {
    if (report.outcome != Outcome::ignored) {
      note_time(report);
    }
    if (terse_) {
      write_terse_mark(report.outcome);
    } else {
      write_line_for(report);
    }
    const bool shown = report.outcome == Outcome::failed ||
                       (settings_.show_output && report.outcome == Outcome::passed);
    if (shown) {
      // Kept out of memory until the run ends, so that many large failures cost no more.
      shown_.push_back(Shown{.test = report.test,
                             .outcome = report.outcome,
                             .output = kept_.keep(report.output),
                             .empty = report.output.empty()});
    }
  }

  void run_finished(const RunSummary& summary) override {
    std::string text = terse_ && marks_ % kMarksPerLine != 0 ? "\n" : "";
    // Written one failure at a time: all of them at once could be as large as every output kept.
    for (const Shown& shown : shown_) {
      text += '\n';
      text += shown.test->name;
      if (shown.outcome == Outcome::failed) {
        text += shown.empty ? " failed without output\n" : " failed:\n";
        text += indented(kept_.text(shown.output));
        text += "  run it alone: " + shell_quoted(settings_.program) + " --exact " +
                shell_quoted(shown.test->name) + "\n";
      } else {
        text += shown.empty ? " passed without output\n" : " passed and wrote:\n";
        text += indented(kept_.text(shown.output));
      }
      write_unflushed(text);
      text.clear();
    }
    if (!summary.stray_processes.empty()) {
      text += std::string("\n") + kStrayProcessesHeading + ":\n";
      for (const std::string& process : summary.stray_processes) {
        text += "    " + process + "\n";
      }
    }
    if (!terse_ && summary.elapsed >= kLongRun && !slowest_.empty()) {
      text += "\nslowest tests:\n";
      for (const Timed& timed : slowest_) {
        text += "  " + time_column(timed.elapsed) + "  " + std::string(timed.test->name) + "\n";
      }
    }
    if (summary.failure_limit_reached) {
      text += "\nthe run started no test after " + std::to_string(summary.max_fail) +
              (summary.max_fail == 1 ? " failure" : " failures") + " (--max-fail " +
              std::to_string(summary.max_fail) + ")\n";
    }
    if (summary.stop.ends_tests()) {
      text += "\nthe run was stopped by a signal; the tests not yet started did not run\n";
    }
    text += "\nresult: " + std::to_string(summary.passed) + " passed, " +
            std::to_string(summary.failed) + " failed, " + std::to_string(summary.ignored) +
            " ignored, ";
    if (summary.not_run != 0 || summary.max_fail != 0) {
      text += std::to_string(summary.not_run) + " not run, ";
    }
    text += std::to_string(summary.filtered_out) + " filtered out; took " +
            format_seconds(summary.elapsed) + " s\n";
    write(text);
  }

 private:
  std::string painted(std::string_view word, std::string_view color) const {
    if (!settings_.color) {
      return std::string(word);
    }
    return std::string(color) + std::string(word) + "\x1b[0m";
  }

  std::string outcome_word(Outcome outcome) const {
    switch (outcome) {
      case Outcome::passed:
        return painted("ok     ", "\x1b[32m");
      case Outcome::failed:
        return painted("FAILED ", "\x1b[31m");
      case Outcome::ignored:
        return painted("ignored", "\x1b[33m");
    }
    return {};
  }

  void write_line_for(const TestReport& report) {
    // The time first, in a column of its own: the outcome and the name stand where they always
    // stood, and line up whatever the times.
    std::string line = "  " +
                       (report.outcome == Outcome::ignored ? std::string(kTimeWidth, ' ')
                                                           : time_column(report.elapsed)) +
                       "  " + outcome_word(report.outcome) + "  " + std::string(report.test->name);
    if (report.outcome == Outcome::ignored && !report.test->ignore_reason.empty()) {
      line += " (" + std::string(report.test->ignore_reason) + ")";
    }
    write(line + "\n");
  }

  /// Keeps the kSlowestShown slowest tests so far, slowest first; ties keep the earlier report.
  void note_time(const TestReport& report) {
    const auto later =
        std::ranges::upper_bound(slowest_, report.elapsed, std::greater<>(), &Timed::elapsed);
    if (static_cast<std::size_t>(later - slowest_.begin()) < kSlowestShown) {
      slowest_.insert(later, Timed{.test = report.test, .elapsed = report.elapsed});
      if (slowest_.size() > kSlowestShown) {
        slowest_.pop_back();
      }
    }
  }

  void write_terse_mark(Outcome outcome) {
    std::string mark;
    switch (outcome) {
      case Outcome::passed:
        mark = ".";
        break;
      case Outcome::failed:
        mark = painted("F", "\x1b[31m");
        break;
      case Outcome::ignored:
        mark = "i";
        break;
    }
    if (++marks_ % kMarksPerLine == 0) {
      mark += '\n';
    }
    write(mark);
  }

  void write(const std::string& text) {
    write_unflushed(text);
    std::fflush(out_);
  }

  void write_unflushed(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }

  /// A test whose output is shown at the end, and the handle of that output.
  struct Shown {
    const TestCase* test;
    Outcome outcome;
    std::size_t output;
    bool empty;
  };

  /// A finished test's time, for the slowest tests of a long run.
  struct Timed {
    const TestCase* test;
    std::chrono::nanoseconds elapsed;
  };

  bool terse_;
  ReportSettings settings_;
  std::vector<Timed> slowest_;
  std::FILE* out_;
  std::size_t marks_ = 0;
  std::vector<Shown> shown_;
  KeptOutputs kept_;
};

}  // namespace

std::unique_ptr<Reporter> make_human_reporter(bool terse, const ReportSettings& settings,
                                              std::FILE* out) {
  return std::make_unique<HumanReporter>(terse, settings, out);
}

}  // namespace runner
