#include "runner/reports/junit_report.hpp"

#include <string>
#include <vector>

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
  void test_finished(const TestReport& report) override { reports_.push_back(report); }

  void run_finished(const RunSummary& summary) override {
    std::ranges::sort(reports_, {}, [](const TestReport& r) { return r.test; });
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuite name=\"" + xml_text(suite_name_) + "\" tests=\"" +
           std::to_string(reports_.size()) + "\" failures=\"" + std::to_string(summary.failed) +
           "\" errors=\"0\" skipped=\"" + std::to_string(summary.ignored) + "\" time=\"" +
           format_seconds(summary.elapsed) + "\">\n";
    for (const TestReport& report : reports_) {
      const TestCase& test = *report.test;
      xml += "  <testcase name=\"" + xml_text(test.name) + "\" classname=\"" +
             xml_text(suite_name_) + "\" file=\"" + xml_text(test.location.file) + "\" line=\"" +
             std::to_string(test.location.line) + "\" time=\"" + format_seconds(report.elapsed) +
             "\"";
      switch (report.outcome) {
        case Outcome::passed:
          if (show_output_ && !report.output.empty()) {
            xml +=
                ">\n    <system-out>" + xml_text(report.output) + "</system-out>\n  </testcase>\n";
          } else {
            xml += "/>\n";
          }
          break;
        case Outcome::failed:
          xml += ">\n    <failure message=\"test failed\">" + xml_text(report.output) +
                 "</failure>\n  </testcase>\n";
          break;
        case Outcome::ignored:
          xml +=
              ">\n    <skipped message=\"" + xml_text(test.ignore_reason) + "\"/>\n  </testcase>\n";
          break;
      }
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
  std::vector<TestReport> reports_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, std::FILE* out) {
  return std::make_unique<JunitReporter>(settings, out);
}

}  // namespace runner
