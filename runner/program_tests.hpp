// The table of a test program's tests, which the build writes for the main() of runner_main.
#pragma once

#include <span>

#include "runner/test_case.hpp"

namespace runner {

/// The program's tests, sorted by name. Defined in the file that selftest_add_tests(TARGET)
/// writes from the SELFTEST_TEST markers of TARGET's sources; a program that links runner_main
/// without that call fails to link, naming this function.
[[nodiscard]] std::span<const TestCase> program_tests();

}  // namespace runner
