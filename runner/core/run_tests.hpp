// Running the selected tests from the run's start to its end.
#pragma once

#include <span>

#include "runner/core/executor.hpp"
#include "runner/core/layer.hpp"
#include "runner/core/reporter.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Reports the run's start and end around `executor`'s work, and sums the outcomes. With a
/// `max_fail` above 0, no test starts once that many have failed; the tests never started are
/// reported as not run.
RunSummary run_tests(std::span<const TestCase* const> tests, const RunStart& start,
                     bool run_ignored, Executor& executor, Reporter& reporter,
                     std::size_t max_fail = 0);

}  // namespace runner
