// The descriptor of one test in a static, name-sorted test table.
#pragma once

#include <algorithm>
#include <expected>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace runner {

/// What a test function answers: pass, or failure with a text (which may be empty when the test
/// has already written its own report).
using TestResult = std::expected<void, std::string>;

using TestFunction = TestResult (*)();

/// One entry of a test table; a plain aggregate so that whole tables can be constexpr.
struct TestCase {
  std::string_view name;                 ///< full name, such as "tests::randomized_..."
  TestFunction run;                      ///< runs the test body
  const std::source_location* location;  ///< where the test is defined, for listings and IDEs
  bool ignored = false;                  ///< not run unless asked for with --ignored
  std::string_view ignore_reason = {};   ///< shown with an ignored test
  bool should_fail = false;              ///< passes only if the body fails
};

/// Whether the names of `table` ascend strictly in byte order, as lookup by bisection needs.
[[nodiscard]] constexpr bool is_sorted_by_name(std::span<const TestCase> table) {
  return std::ranges::adjacent_find(table, [](const TestCase& a, const TestCase& b) {
           return !(a.name < b.name);
         }) == table.end();
}

}  // namespace runner
