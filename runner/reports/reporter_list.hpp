// Several reports of one run: the console's and those written to files.
#pragma once

#include <memory>
#include <vector>

#include "runner/core/reporter.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

/// Passes each event to every reporter of a list, in the list's order.
class ReporterList final : public Reporter {
 public:
  explicit ReporterList(std::vector<std::unique_ptr<Reporter>> reporters)
      : reporters_(std::move(reporters)) {}

  void run_started(const RunStart& start) override;
  void test_started(const TestCase& test) override;
  void test_finished(const TestReport& report) override;
  void test_still_running(const TestCase& test, std::chrono::nanoseconds elapsed) override;
  void test_paused(const TestCase& test, std::string_view how) override;
  void test_not_run(const TestCase& test, StopReason why) override;
  void run_finished(const RunSummary& summary) override;

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

}  // namespace runner
