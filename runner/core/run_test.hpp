// Running one test in this process: its body, its checks and its captured output.
#pragma once

#include "runner/check.hpp"
#include "runner/core/layer.hpp"
#include "runner/core/reporter.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Runs one test in this process: its outcome, with what it wrote and how long it took. A failed
/// check or any escaping exception fails the test; a test that should fail passes only if it
/// fails. A failed test's cause is its failure's own text (the check's message, the error, the
/// exception, the unexpected pass), never a line of its output. With `pass_through` the test's
/// lines go straight to standard error and none are kept.
/// `stop`, when given, stops the test at its first failed check (detail::start_recording_checks).
[[nodiscard]] TestReport run_test(const TestCase& test, bool pass_through,
                                  detail::StopProcess stop = nullptr);

}  // namespace runner
