// The table of a test program's tests, which the build writes for the main() of runner_main.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "runner/test_case.hpp"

namespace runner {

/// The program's tests, sorted by name. Defined in the file that selftest_add_tests(TARGET)
/// writes, which merges the tables of TARGET's files; a program that links runner_main without
/// that call fails to link, naming this function.
[[nodiscard]] std::span<const TestCase> program_tests();

/// The tests of `tables` in one table, sorted by name; two tests of one name stand side by side,
/// where the run finds them and refuses to start.
[[nodiscard]] std::vector<TestCase> merge_tables(
    std::initializer_list<std::span<const TestCase>> tables);

}  // namespace runner
