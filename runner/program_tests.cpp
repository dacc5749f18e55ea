/*
 * Concatenates the given test tables into one vector, then orders it by test name.
 */
#include "runner/program_tests.hpp"

#include <algorithm>

namespace runner {

std::vector<TestCase> merge_tables(std::initializer_list<std::span<const TestCase>> tables) {
  std::vector<TestCase> merged;
  for (const std::span<const TestCase> table : tables) {
    merged.insert(merged.end(), table.begin(), table.end());
  }
  // The sort is stable, so tests that share a name keep the order of their tables and sit next to
  // each other.
  std::ranges::stable_sort(merged, {}, &TestCase::name);
  return merged;
}

}  // namespace runner
