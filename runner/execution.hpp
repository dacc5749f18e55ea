// Running the selected tests on worker threads, each isolated from the others' failures.
#pragma once

#include <span>

#include "runner/report.hpp"
#include "runner/test_case.hpp"

namespace runner {

struct ExecutionSettings {
  unsigned threads = 1;
  bool nocapture = false;        ///< test output straight to standard error
  bool run_ignored = false;      ///< run ignored tests instead of reporting them as ignored
  std::size_t filtered_out = 0;  ///< for the reports
};

/// Runs one test: its outcome, with what it wrote and how long it took. A failed check or any
/// escaping exception fails the test; a test that should fail passes only if it fails.
[[nodiscard]] TestReport run_test(const TestCase& test, bool nocapture);

/// Starts `tests` in the given order on the worker threads, reports every event to `reporter`,
/// and sums the outcomes.
RunSummary run_tests(std::span<const TestCase* const> tests, const ExecutionSettings& settings,
                     Reporter& reporter);

}  // namespace runner
