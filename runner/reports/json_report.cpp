/*
 * Writes the run as JSON Lines: each reporter event becomes one object on its own line, written
 * and flushed at once, so a reader can follow the run as it goes. Strings are encoded by
 * json_string and times are rendered by format_seconds. A failed test carries its failure kind,
 * message and output, and a passed test carries its output only under show_output. json_listing
 * builds a separate single document that lists tests with their source ranges.
 */
#include "runner/reports/json_report.hpp"

#include <string>
#include <vector>

#include "runner/reports/text_encoding.hpp"

namespace runner {
namespace {

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::passed:
      return "passed";
    case Outcome::failed:
      return "failed";
    case Outcome::ignored:
      return "ignored";
  }
  // Reached only for a value outside the three named outcomes, which yields an empty name.
  return "";
}

// Joins encoded strings with commas but adds no brackets, so an empty vector leaves the caller's
// [] empty.
std::string json_list(const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& text : texts) {
    if (!list.empty()) {
      list += ',';
    }
    list += json_string(text);
  }
  return list;
}

class JsonReporter final : public Reporter {
 public:
  // Of the settings, only show_output is kept, because color and program play no part in this
  // format.
  JsonReporter(const ReportSettings& settings, std::FILE* out)
      : show_output_(settings.show_output), out_(out) {}

  void run_started(const RunStart& start) override {
    // The run's first event, and the only one here that carries format_version.
    write_line(R"({"event":"run_started","format_version":)" + std::to_string(kJsonLinesVersion) +
               R"(,"selected":)" + std::to_string(start.selected) + R"(,"filtered_out":)" +
               std::to_string(start.filtered_out) + R"(,"isolation":)" +
               (start.isolation == Isolation::process ? R"("process")" : R"("thread")") +
               R"(,"workers":)" + std::to_string(start.workers) + "}");
  }

  void test_started(const TestCase& test) override {
    write_line(R"({"event":"test_started","name":)" + json_string(test.name) + "}");
  }

  void test_still_running(const TestCase& test, std::chrono::nanoseconds elapsed) override {
    write_line(R"({"event":"test_still_running","name":)" + json_string(test.name) +
               R"(,"elapsed_seconds":)" + format_seconds(elapsed) + "}");
  }

  void test_finished(const TestReport& report) override {
    std::string line = R"({"event":"test_finished","name":)" + json_string(report.test->name) +
                       R"(,"outcome":")" + std::string(outcome_name(report.outcome)) +
                       R"(","elapsed_seconds":)" + format_seconds(report.elapsed);
    if (report.outcome == Outcome::ignored) {
      line += R"(,"reason":)" + json_string(report.test->ignore_reason);
    }
    if (report.outcome == Outcome::failed) {
      line += R"(,"failure_kind":")" + std::string(failure_kind_name(report.failure)) +
              R"(","failure_message":)" + json_string(report.cause);
    }
    // Output goes with every failure, and with a passed test only under show_output; an ignored
    // test never carries it.
    if (report.outcome == Outcome::failed || (show_output_ && report.outcome == Outcome::passed)) {
      line += R"(,"output":)" + json_string(report.output);
    }
    write_line(line + "}");
  }

  void test_not_run(const TestCase& test, StopReason why) override {
    // Every reason other than failure_limit, output_closed and second_signal included, is reported
    // as "signal".
    write_line(R"({"event":"test_not_run","name":)" + json_string(test.name) + R"(,"reason":)" +
               (why == StopReason::failure_limit ? R"("max_fail")" : R"("signal")") + "}");
  }

  void run_finished(const RunSummary& summary) override {
    // stopped_by_signal is written as the number held in stop.signal, not as a boolean.
    write_line(
        R"({"event":"run_finished","passed":)" + std::to_string(summary.passed) + R"(,"failed":)" +
        std::to_string(summary.failed) + R"(,"ignored":)" + std::to_string(summary.ignored) +
        R"(,"filtered_out":)" + std::to_string(summary.filtered_out) + R"(,"elapsed_seconds":)" +
        format_seconds(summary.elapsed) + R"(,"stopped_by_signal":)" +
        std::to_string(summary.stop.signal) + R"(,"not_run":)" + std::to_string(summary.not_run) +
        R"(,"max_fail_reached":)" + (summary.failure_limit_reached ? "true" : "false") +
        R"(,"stray_processes":[)" + json_list(summary.stray_processes) + "]}");
  }

 private:
  void write_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed after each line so that a reader of a pipe gets every event whole as soon as it
    // happens.
    std::fflush(out_);
  }

  bool show_output_;
  std::FILE* out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, std::FILE* out) {
  return std::make_unique<JsonReporter>(settings, out);
}

std::string json_listing(std::span<const TestCase* const> tests) {
  std::string text = R"({"tests":[)";
  for (const TestCase* test : tests) {
    // The first entry follows a bare newline and each later one a comma and a newline; an empty
    // span yields {"tests":[ then a line with ]}.
    text += test == tests.front() ? "\n" : ",\n";
    text += R"(  {"name":)" + json_string(test->name) + R"(,"ignored":)" +
            (test->ignored ? "true" : "false") + R"(,"file":)" + json_string(test->location.file) +
            R"(,"line":)" + std::to_string(test->location.line) + R"(,"column":)" +
            std::to_string(test->location.column) + R"(,"end_line":)" +
            std::to_string(test->location.end_line) + R"(,"end_column":)" +
            std::to_string(test->location.end_column) + "}";
  }
  return text + "\n]}\n";
}

}  // namespace runner
