// A test table from the tests' definitions: a test is a function marked with SELFTEST_TEST, and
// nothing else names it.
//
//   SELFTEST_TEST()
//   void draws_in_range() { ... }
//
//   SELFTEST_TEST(.ignored = true, .ignore_reason = "needs an accelerator")
//   void runs_on_the_device() { ... }
//
//   constexpr auto kTable = runner::sorted_tests({
//   #include "checks/example_tests.inc"
//   });
//
// The build (add_test_table in cmake/TestTables.cmake) reads each marked definition of a target's
// sources and writes one runner::TestCase per test into the included file: its function, its
// source range and the marker's arguments, which are designated initializers of TestCase's later
// fields. The full name comes from the function itself, here, at compile time.
//
// A test may take a fixture, a row (with `.rows = kRows` among the marker's arguments), or both
// (runner/test_function.hpp). A table sees its tests by name: one built from several files needs
// a declaration of each test of another file in a header that the table's file includes, except
// a program's, where selftest_add_tests gives each file a table of its own after it and merges
// them (docs/test-tables.md). A test inside an #if block
// has its entry inside the same blocks, read again here; the build refuses such a test unless it
// stands above the table in the table's own file with nothing between that may change a macro.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "runner/line_output.hpp"
#include "runner/test_case.hpp"
#include "runner/test_function.hpp"

/// Marks the function defined on the next line as a test. Read by the build, not the compiler.
#define SELFTEST_TEST(...)

namespace runner {
namespace detail {

template <auto Function>
consteval std::string_view signature() {
  return __PRETTY_FUNCTION__;
}

/// The function's qualified name as the compiler spells it in signature(): GCC writes
/// "[with auto Function = crash::{anonymous}::aborts; ...]", Clang "[Function = &crash::...]".
template <auto Function>
consteval std::string_view spelled_name() {
  constexpr std::string_view text = signature<Function>();
  constexpr std::string_view key = "Function = ";
  std::size_t start = text.find(key) + key.size();
  if (text[start] == '&') {
    ++start;
  }
  return text.substr(start, text.find_first_of(";]", start) - start);
}

/// Writes `name` without its anonymous namespaces, which no reader of a test's name could tell
/// apart, to `out` (unless null); returns the length written.
constexpr std::size_t without_anonymous_namespaces(std::string_view name, char* out = nullptr) {
  std::size_t length = 0;
  while (!name.empty()) {
    if (name.starts_with("{anonymous}::")) {
      name.remove_prefix(std::string_view("{anonymous}::").size());
    } else if (name.starts_with("(anonymous namespace)::")) {
      name.remove_prefix(std::string_view("(anonymous namespace)::").size());
    } else {
      if (out != nullptr) {
        out[length] = name.front();
      }
      ++length;
      name.remove_prefix(1);
    }
  }
  return length;
}

template <auto Function>
inline constexpr auto kTestNameChars = [] {
  constexpr std::string_view spelled = spelled_name<Function>();
  std::array<char, without_anonymous_namespaces(spelled)> chars{};
  without_anonymous_namespaces(spelled, chars.data());
  return chars;
}();

// Not constexpr: a table that calls one cannot be built, and the compiler names it.
void two_tests_have_the_same_name();
void a_test_marked_should_fail_cannot_require_an_end_too();
void a_required_exit_status_is_from_0_to_255();
void exit_statuses_125_to_127_are_the_runners_own_and_cannot_be_required();
void a_required_signal_is_from_1_to_64();

/// Stops the build at a test whose required end cannot be had, or is at odds with should_fail.
constexpr void check_required_end(const TestCase& test) {
  if (test.required_end.kind == RequiredEnd::Kind::none) {
    return;
  }
  if (test.should_fail) {
    a_test_marked_should_fail_cannot_require_an_end_too();
  }
  const int value = test.required_end.value;
  if (test.required_end.kind == RequiredEnd::Kind::exit_status && (value < 0 || value > 255)) {
    a_required_exit_status_is_from_0_to_255();
  }
  // The child's own: an escape, a required end missed (whose record might be lost), the parent
  // gone.
  if (test.required_end.kind == RequiredEnd::Kind::exit_status && value >= 125 && value <= 127) {
    exit_statuses_125_to_127_are_the_runners_own_and_cannot_be_required();
  }
  if (test.required_end.kind == RequiredEnd::Kind::signal && (value < 1 || value > 64)) {
    a_required_signal_is_from_1_to_64();
  }
}

/// Stands for any argument where the table asks whether it can see a test function that takes a
/// fixture or a row. Never made: only asked of, in an unevaluated call.
struct AnyArgument {
  template <typename T>
  operator T&() const;  // NOLINT(google-explicit-constructor): converts to anything, on purpose
};

/// Stops the build at a table's entry whose test function the table cannot see. `Seen` tells,
/// by a call that is looked up only when it is made, whether a function of the test's name can be
/// called without arguments from where the table stands.
template <auto Seen>
consteval void require_seen() {
  static_assert(Seen(),
                "the table cannot see this test function: a table sees the functions declared "
                "before it in its own namespace, in the namespaces around it, and in anonymous "
                "namespaces among these. A test defined in another file needs, besides, a "
                "declaration in a header that the table's file includes");
}

}  // namespace detail

/// The full name of the test that `Function` runs: its qualified name, such as
/// "tests::randomized_binding_values_follow_logical_slice_order".
template <auto Function>
inline constexpr std::string_view test_name{detail::kTestNameChars<Function>.data(),
                                            detail::kTestNameChars<Function>.size()};

/// The table of `tests`, in ascending byte order of their names; no two may share a name.
template <std::size_t N>
consteval std::array<TestCase, N> sorted_tests(const TestCase (&tests)[N]) {
  std::array<TestCase, N> table{};
  std::ranges::copy(tests, table.begin());
  std::ranges::sort(table, {}, &TestCase::name);
  if (!is_sorted_by_name(table)) {
    detail::two_tests_have_the_same_name();
  }
  std::ranges::for_each(table, detail::check_required_end);
  return table;
}

}  // namespace runner
