#include "runner/reports/junit_report.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "runner/core/kept_output.hpp"
#include "runner/reports/text_encoding.hpp"

namespace runner {
namespace {

class JunitReporter final : public Reporter {
 public:
  JunitReporter(const ReportSettings& settings, std::FILE* out)
      : suite_name_(settings.program.substr(settings.program.rfind('/') + 1)),
        show_output_(settings.show_output),
        out_(out) {}

  void run_started(const RunStart&) override {}
  void test_started(const TestCase&) override {}
  // The counts stand in the suite's attributes, so the document is written when the run ends;
  // reports arrive in finishing order and are put back in table order there.
  // What is shown is kept out of memory until then, so that many large failures cost no more.
  void test_finished(const TestReport& report) override {
    const bool shown =
        report.outcome == Outcome::failed || (report.outcome == Outcome::passed && show_output_);
    reports_.push_back(Kept{.test = report.test,
                            .outcome = report.outcome,
                            .elapsed = report.elapsed,
                            .output = shown ? kept_.keep(report.output) : kNothing,
                            .empty = report.output.empty(),
                            .not_run = std::nullopt,
                            .failure = report.failure,
                            .cause = report.cause});
  }

  // Neither passed nor failed: skipped, with a message that says why it did not run.
  void test_not_run(const TestCase& test, StopReason why) override {
    reports_.push_back(Kept{.test = &test,
                            .outcome = Outcome::ignored,
                            .elapsed = {},
                            .output = kNothing,
                            .empty = true,
                            .not_run = why,
                            .failure = FailureKind::none,
                            .cause = {}});
  }

  void run_finished(const RunSummary& summary) override {
    std::ranges::sort(reports_, {}, [](const Kept& r) { return r.test; });
    const auto errors = static_cast<std::size_t>(
        std::ranges::count_if(reports_, [](const Kept& r) { return failure_is_error(r.failure); }));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuite name=\"" + xml_text(suite_name_) + "\" tests=\"" +
           std::to_string(reports_.size()) + "\" failures=\"" +
           std::to_string(summary.failed - errors) + "\" errors=\"" + std::to_string(errors) +
           "\" skipped=\"" + std::to_string(summary.ignored + summary.not_run) + "\" time=\"" +
           format_seconds(summary.elapsed) + "\">\n";
    // Written one test at a time: the whole document could be as large as every output kept.
    for (const Kept& report : reports_) {
      const TestCase& test = *report.test;
      xml += "  <testcase name=\"" + xml_text(test.name) + "\" classname=\"" +
             xml_text(suite_name_) + "\" file=\"" + xml_text(test.location.file) + "\" line=\"" +
             std::to_string(test.location.line) + "\" time=\"" + format_seconds(report.elapsed) +
             "\"";
      switch (report.outcome) {
        case Outcome::passed:
          if (show_output_ && !report.empty) {
            xml += ">\n    <system-out>" + xml_text(kept_.text(report.output)) +
                   "</system-out>\n  </testcase>\n";
          } else {
            xml += "/>\n";
          }
          break;
        case Outcome::failed: {
          // A CI server shows `message` as the error, and counts an <error> apart: a test that
          // could not finish. What the test wrote, with the runner's lines, is its system-out.
          const std::string_view element = failure_is_error(report.failure) ? "error" : "failure";
          const std::string cause = xml_text(report.cause);
          xml += ">\n    <" + std::string(element) + " message=\"" + cause + "\" type=\"" +
                 std::string(failure_kind_name(report.failure)) + "\">" + cause + "</" +
                 std::string(element) + ">\n";
          if (!report.empty) {
            xml += "    <system-out>" + xml_text(kept_.text(report.output)) + "</system-out>\n";
          }
          xml += "  </testcase>\n";
          break;
        }
        case Outcome::ignored:
          xml += ">\n    <skipped message=\"" +
                 xml_text(report.not_run ? not_run_message(*report.not_run, summary)
                                         : std::string(test.ignore_reason)) +
                 "\"/>\n  </testcase>\n";
          break;
      }
      std::fwrite(xml.data(), 1, xml.size(), out_);
      xml.clear();
    }
    if (!summary.stray_processes.empty()) {
      std::string strays = kStrayProcessesHeading;
      for (const std::string& process : summary.stray_processes) {
        strays += "\n" + process;
      }
      xml += "  <system-err>" + xml_text(strays) + "</system-err>\n";
    }
    xml += "</testsuite>\n";
    std::fwrite(xml.data(), 1, xml.size(), out_);
    std::fflush(out_);
  }

 private:
  std::string suite_name_;
  bool show_output_;
  std::FILE* out_;
  static constexpr std::size_t kNothing = static_cast<std::size_t>(-1);

  /// A test's report with its output kept aside.
  struct Kept {
    const TestCase* test;
    Outcome outcome;
    std::chrono::nanoseconds elapsed;
    std::size_t output;  ///< its handle in kept_, or kNothing
    bool empty;
    std::optional<StopReason> not_run;  ///< set for a test that never started
    FailureKind failure;
    std::string cause;
  };

  static std::string not_run_message(StopReason why, const RunSummary& summary) {
    switch (why) {
      case StopReason::failure_limit:
        return "not run: the run stopped after " + std::to_string(summary.max_fail) +
               (summary.max_fail == 1 ? " failure" : " failures") + " (--max-fail " +
               std::to_string(summary.max_fail) + ")";
      case StopReason::output_closed:
      case StopReason::signal:
      case StopReason::second_signal:
        return "not run: the run was stopped by a signal";
      case StopReason::none:
        break;
    }
    return "not run";
  }

  std::vector<Kept> reports_;
  KeptOutputs kept_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, std::FILE* out) {
  return std::make_unique<JunitReporter>(settings, out);
}

}  // namespace runner
