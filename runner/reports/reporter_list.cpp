/*
 * Passes each run event to every reporter in the vector the list was built with, calling them one
 * after another in that vector's order. Every method is the same loop over the same list. Each
 * reporter therefore sees the events in the order the runner sends them, and one reporter's call
 * returns before the next reporter gets the event.
 */
#include "runner/reports/reporter_list.hpp"

namespace runner {

void ReporterList::run_started(const RunStart& start) {
  for (const auto& reporter : reporters_) {
    reporter->run_started(start);
  }
}

void ReporterList::test_started(const TestCase& test) {
  for (const auto& reporter : reporters_) {
    reporter->test_started(test);
  }
}

void ReporterList::test_finished(const TestReport& report) {
  for (const auto& reporter : reporters_) {
    reporter->test_finished(report);
  }
}

void ReporterList::test_still_running(const TestCase& test, std::chrono::nanoseconds elapsed) {
  for (const auto& reporter : reporters_) {
    reporter->test_still_running(test, elapsed);
  }
}

void ReporterList::test_paused(const TestCase& test, std::string_view how) {
  for (const auto& reporter : reporters_) {
    reporter->test_paused(test, how);
  }
}

void ReporterList::test_not_run(const TestCase& test, StopReason why) {
  for (const auto& reporter : reporters_) {
    reporter->test_not_run(test, why);
  }
}

void ReporterList::run_finished(const RunSummary& summary) {
  for (const auto& reporter : reporters_) {
    reporter->run_finished(summary);
  }
}

}  // namespace runner
