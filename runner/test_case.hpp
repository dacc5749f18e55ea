// The descriptor of one test in a static, name-sorted test table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace runner {

/// What a test function answers: pass, or failure with a text, which the runner writes as the
/// test's output and whose first line is the failure's cause (empty when the test has written its
/// own report: the cause is then "test failed").
using TestResult = std::expected<void, std::string>;

using TestFunction = TestResult (*)();

/// Where a test function's name stands in its file: lines and columns count from 1, and the end
/// is just after the name's last character.
struct SourceRange {
  std::string_view file;
  std::uint32_t line = 0;  ///< 0 when unknown
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

/// The end a test's process is required to come to, as a death test's is: killed by a signal, or
/// ended by exit() with a status before the test finished. A test with one passes only by that end.
struct RequiredEnd {
  enum class Kind : std::uint8_t { none, signal, exit_status };
  Kind kind = Kind::none;
  int value = 0;  ///< the signal's number, or the exit status

  friend constexpr bool operator==(const RequiredEnd&, const RequiredEnd&) = default;
};

/// A test that passes only when its process is killed by `signal` (SIGABRT for an abort() or a
/// failed assert()).
[[nodiscard]] constexpr RequiredEnd killed_by(int signal) {
  return {.kind = RequiredEnd::Kind::signal, .value = signal};
}

/// A test that passes only when its process calls exit(`status`) (or _Exit, quick_exit) before the
/// test returns. 125 to 127 are the runner's own statuses, which a table refuses.
[[nodiscard]] constexpr RequiredEnd exited_with(int status) {
  return {.kind = RequiredEnd::Kind::exit_status, .value = status};
}

/// The rows of a table-driven test, each run as a test of its own: how many, the name of each (as
/// its test's name continues after a '/'), and the run of one. Made by rows_of (test_function.hpp).
struct RowSet {
  std::size_t count = 0;
  std::string_view (*name)(std::size_t row) = nullptr;
  TestResult (*run)(std::size_t row) = nullptr;
};

/// One entry of a test table; a plain aggregate so that whole tables can be constexpr.
struct TestCase {
  std::string_view name;                ///< full name, such as "tests::randomized_..."
  TestFunction run;                     ///< runs the test body
  SourceRange location = {};            ///< the test function's name, for listings and IDEs
  bool ignored = false;                 ///< not run unless asked for with --ignored
  std::string_view ignore_reason = {};  ///< shown with an ignored test
  bool should_fail = false;             ///< passes only if the body fails
  RequiredEnd required_end = {};        ///< passes only by this end of its process, if any
  RowSet rows = {};                     ///< a table-driven test's rows (`run` is then unused)
  std::size_t row = 0;                  ///< the row this entry runs, once rows are expanded
};

/// Runs the body of `test`: its function, or its row of a table-driven test.
[[nodiscard]] inline TestResult run_body(const TestCase& test) {
  return test.rows.run != nullptr ? test.rows.run(test.row) : test.run();
}

/// Whether the names of `table` ascend strictly in byte order, as lookup by bisection needs.
[[nodiscard]] constexpr bool is_sorted_by_name(std::span<const TestCase> table) {
  return std::ranges::adjacent_find(table, [](const TestCase& a, const TestCase& b) {
           return !(a.name < b.name);
         }) == table.end();
}

}  // namespace runner
