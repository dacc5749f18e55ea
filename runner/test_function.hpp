// Turns a test body into what a table entry holds: the test function of a plain test or of a test
// that takes a fixture, and the rows of a table-driven test.
//
//   void plain();                                  // test_function<&plain>
//   void with_fixture(Database& db);               // test_function<&with_fixture>
//   void each_row(const SplitCase& row);           // rows_of<&each_row, kSplitCases>()
//   void each_row_with(Database& db, const SplitCase& row);
//
// A fixture is a class made anew for each test (and each row), in the test's own process:
// default-constructed before the body (its set-up), destroyed after it however the body ended
// short of the process's end (its tear-down), a failed SELFTEST_REQUIRE included.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "result/result.hpp"
#include "runner/test_case.hpp"

namespace runner {
namespace detail {

/// What a body's return value makes of the test: nothing passes, an error fails it with "Error: "
/// and the error's text, which the runner writes as the test's output and gives as its cause.
template <typename Call>
TestResult finish_body(Call&& call) {
  using BodyResult = std::invoke_result_t<Call>;
  if constexpr (std::same_as<BodyResult, void>) {
    call();
    return {};
  } else {
    static_assert(std::same_as<BodyResult, base::Result<void>>,
                  "a test body returns nothing or base::Result<void>");
    const base::Result<void> result = call();
    if (result) {
      return {};
    }
    return std::unexpected("Error: " + std::string(result.error().message()));
  }
}

/// The parameters of a test function: none, a fixture, a row, or a fixture and a row.
template <typename Function>
struct Parameters;

template <typename... Args>
struct ParameterList {
  static constexpr std::size_t count = sizeof...(Args);
  template <std::size_t I>
  using At = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Args...>>>;
  template <std::size_t I>
  using Declared = std::tuple_element_t<I, std::tuple<Args...>>;
};

template <typename Result, typename... Args>
struct Parameters<Result (*)(Args...)> : ParameterList<Args...> {};

template <typename Result, typename... Args>
struct Parameters<Result (*)(Args...) noexcept> : ParameterList<Args...> {};

/// A fixture parameter: a non-const reference to a class that can be default-constructed.
template <typename Declared>
concept FixtureParameter =
    std::is_lvalue_reference_v<Declared> && !std::is_const_v<std::remove_reference_t<Declared>> &&
    std::is_class_v<std::remove_reference_t<Declared>> &&
    std::default_initializable<std::remove_reference_t<Declared>>;

/// Whether `Body` takes a fixture first.
template <auto Body>
inline constexpr bool kTakesFixtureFirst = [] {
  using Params = Parameters<decltype(Body)>;
  if constexpr (Params::count > 0) {
    return FixtureParameter<typename Params::template Declared<0>>;
  } else {
    return false;
  }
}();

/// Calls `Body` with a fixture made for the call, if it takes one first, and then `rest`.
template <auto Body, typename... Rest>
TestResult call_with_fixture(Rest&&... rest) {
  if constexpr (kTakesFixtureFirst<Body> &&
                Parameters<decltype(Body)>::count == sizeof...(Rest) + 1) {
    using Fixture = typename Parameters<decltype(Body)>::template At<0>;
    Fixture fixture{};
    return finish_body([&]() -> decltype(auto) { return Body(fixture, rest...); });
  } else {
    static_assert(Parameters<decltype(Body)>::count == sizeof...(Rest),
                  "a test function takes nothing, a fixture (`Fixture&`, a class with a default "
                  "constructor), a row (`const Row&`, with .rows in its marker), or a fixture and "
                  "a row, in that order");
    return finish_body([&]() -> decltype(auto) { return Body(rest...); });
  }
}

/// The text of the numbers below `Count`, for rows without a name of their own.
template <std::size_t Count>
inline constexpr auto kIndexNames = [] {
  std::array<std::array<char, 20>, Count> names{};
  for (std::size_t row = 0; row < Count; ++row) {
    std::array<char, 20> digits{};
    std::size_t length = 0;
    std::size_t value = row;
    do {
      digits[length++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < length; ++i) {
      names[row][i] = digits[length - 1 - i];
    }
  }
  return names;
}();

template <typename Row>
concept NamedRow = requires(const Row& row) {
  {std::string_view(row.name)};
};

template <const auto& Rows>
std::string_view row_name(std::size_t row) {
  using Row = std::remove_cvref_t<decltype(Rows[0])>;
  if constexpr (NamedRow<Row>) {
    return std::string_view(Rows[row].name);
  } else {
    return {kIndexNames<std::size(Rows)>[row].data()};
  }
}

template <auto Body, const auto& Rows>
TestResult run_row(std::size_t row) {
  return call_with_fixture<Body>(Rows[row]);
}

// Not constexpr: a table that calls one cannot be built, and the compiler names it.
void a_rows_name_is_empty_or_holds_a_slash_a_space_or_a_control_character();
void two_rows_have_the_same_name();

/// Stops the build at a row name that could not name a test of its own. Rows named by their
/// index need no look; named ones are sorted, so that a table of thousands costs the compiler
/// little.
template <const auto& Rows>
consteval void check_row_names() {
  using Row = std::remove_cvref_t<decltype(Rows[0])>;
  if constexpr (NamedRow<Row>) {
    std::array<std::string_view, std::size(Rows)> names{};
    for (std::size_t row = 0; row < names.size(); ++row) {
      names[row] = std::string_view(Rows[row].name);
      if (names[row].empty() || std::ranges::any_of(names[row], [](char c) {
            return c == '/' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
          })) {
        a_rows_name_is_empty_or_holds_a_slash_a_space_or_a_control_character();
      }
    }
    std::ranges::sort(names);
    if (std::ranges::adjacent_find(names) != names.end()) {
      two_rows_have_the_same_name();
    }
  }
}

}  // namespace detail

/// The test function for `Body`, a function that takes nothing or a fixture (`Fixture&`), and
/// returns nothing or a base::Result<void>. A body that returns nothing passes by returning; a
/// body that returns an error fails with "Error: " and the error's text, which the runner writes
/// as the test's output and gives as its failure's cause.
template <auto Body>
TestResult test_function() {
  return detail::call_with_fixture<Body>();
}

/// The rows of a table-driven test: `Body` runs once for each element of `Rows` (a constant array
/// of rows), each a test of its own named after its row: the row's `name` member where it has one
/// (a string), else its index. Names are checked as the table is built: none empty, none alike,
/// none with a '/', a space or a control character.
template <auto Body, const auto& Rows>
consteval RowSet rows_of() {
  static_assert(std::size(Rows) > 0, "a table-driven test needs at least one row");
  detail::check_row_names<Rows>();
  return {.count = std::size(Rows),
          .name = &detail::row_name<Rows>,
          .run = &detail::run_row<Body, Rows>};
}

}  // namespace runner
