// Checks that show their values: SELFTEST_REQUIRE(a == b) takes the expression apart into its
// text as written and the values of both sides, so that a failure reads "... failed: 3 == 4".
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <ostream>
#include <ranges>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>

#if defined(__cpp_lib_format_ranges)
#include <format>
#endif

#include "runner/check.hpp"

namespace runner::detail {

/// What a value that has no way to be shown is shown as.
inline constexpr std::string_view kNotShown = "(cannot be shown)";

/// The most elements of a range that a message shows; the rest are counted.
inline constexpr std::size_t kShownElements = 16;

/// `text` in double quotes, with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quoted(std::string_view text, char quote = '"');

template <class T>
concept string_like = std::convertible_to<const T&, std::string_view>;

template <class T>
concept character = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
    std::same_as<T, char32_t> || std::same_as<T, wchar_t>;

/// An integer that takes part in arithmetic: not bool and not a character type.
template <class T>
concept number = std::integral<T> && !std::same_as<T, bool> && !character<T>;

template <class T>
concept streamable = requires(std::ostream& out, const T& value) {
  { out << value } -> std::same_as<std::ostream&>;
};

template <class T>
std::string shown(const T& value);

/// `value` as a message shows it: strings and characters quoted, numbers as std::to_chars writes
/// them, then std::format where the library has it for the type, then operator<<, then ranges
/// element by element; anything else is said to be beyond showing.
template <class T>
std::string shown(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    return "nullptr";
  } else if constexpr (string_like<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) {
        return "nullptr";
      }
    }
    return quoted(std::string_view(value));
  } else if constexpr (std::same_as<T, char>) {
    return quoted(std::string_view(&value, 1), '\'');
  } else if constexpr (std::is_arithmetic_v<T> && !character<T>) {
    char digits[64];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    return {digits, written.ptr};
  } else if constexpr (std::is_enum_v<T> && !streamable<T>) {
    return shown(std::to_underlying(value));
#if defined(__cpp_lib_format_ranges)
  } else if constexpr (std::formattable<T, char>) {
    return std::format("{}", value);
#endif
  } else if constexpr (streamable<T>) {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
  } else if constexpr (std::ranges::input_range<const T>) {
    std::string text = "{";
    std::size_t count = 0;
    for (const auto& element : value) {
      if (count == kShownElements) {
        text += ", ...";
        break;
      }
      text += count == 0 ? "" : ", ";
      text += shown(element);
      ++count;
    }
    return text + "}";
  } else {
    return std::string(kNotShown);
  }
}

/// Whether `op` holds between `left` and `right`; integers compare by value whatever their
/// signedness (-1 < 0u holds), as std::cmp_less does.
template <class Op, class L, class R>
bool holds(Op op, const L& left, const R& right) {
  if constexpr (number<L> && number<R>) {
    if constexpr (std::same_as<Op, std::equal_to<>>) {
      return std::cmp_equal(left, right);
    } else if constexpr (std::same_as<Op, std::not_equal_to<>>) {
      return std::cmp_not_equal(left, right);
    } else if constexpr (std::same_as<Op, std::less<>>) {
      return std::cmp_less(left, right);
    } else if constexpr (std::same_as<Op, std::less_equal<>>) {
      return std::cmp_less_equal(left, right);
    } else if constexpr (std::same_as<Op, std::greater<>>) {
      return std::cmp_greater(left, right);
    } else {
      return std::cmp_greater_equal(left, right);
    }
  } else {
    return static_cast<bool>(op(left, right));
  }
}

/// What a check found: whether it holds, and its values as the message shows them.
struct Evaluated {
  bool holds;
  std::string values;  ///< "3 == 4", or the value of a lone operand that is not a bool
};

/// A comparison taken apart: both operands, compared when the check asks.
template <class L, class R, class Op>
struct BinaryExpression {
  const L& left;
  const R& right;
  std::string_view spelling;

  [[nodiscard]] Evaluated evaluate() const {
    if (holds(Op{}, left, right)) {
      return {.holds = true, .values = {}};
    }
    return {.holds = false,
            .values = shown(left) + " " + std::string(spelling) + " " + shown(right)};
  }

  // A chain (a == b == c) or a logical operator would compare a comparison's result; the
  // expression must be parenthesized to be checked as a whole.
  template <class T>
  void operator==(const T&) const = delete;
  template <class T>
  void operator!=(const T&) const = delete;
  template <class T>
  void operator&&(const T&) const = delete;
  template <class T>
  void operator||(const T&) const = delete;
};

/// The left operand of a check's expression, captured before its operator is seen.
template <class L>
struct LeftOperand {
  const L& left;

  template <class R>
  BinaryExpression<L, R, std::equal_to<>> operator==(const R& right) const {
    return {left, right, "=="};
  }
  template <class R>
  BinaryExpression<L, R, std::not_equal_to<>> operator!=(const R& right) const {
    return {left, right, "!="};
  }
  template <class R>
  BinaryExpression<L, R, std::less<>> operator<(const R& right) const {
    return {left, right, "<"};
  }
  template <class R>
  BinaryExpression<L, R, std::less_equal<>> operator<=(const R& right) const {
    return {left, right, "<="};
  }
  template <class R>
  BinaryExpression<L, R, std::greater<>> operator>(const R& right) const {
    return {left, right, ">"};
  }
  template <class R>
  BinaryExpression<L, R, std::greater_equal<>> operator>=(const R& right) const {
    return {left, right, ">="};
  }
  // `a && b` and `a || b` would be taken apart at the wrong place: parenthesize them.
  template <class R>
  void operator&&(const R&) const = delete;
  template <class R>
  void operator||(const R&) const = delete;

  /// A lone operand: it holds as it converts to bool, and shows its value unless it is a bool.
  [[nodiscard]] Evaluated evaluate() const {
    if (static_cast<bool>(left)) {
      return {.holds = true, .values = {}};
    }
    if constexpr (std::same_as<L, bool>) {
      return {.holds = false, .values = {}};
    } else {
      return {.holds = false, .values = shown(left)};
    }
  }
};

/// Takes the left operand of `Decomposer{} <= a == b`, where <= binds before == and !=, and
/// before nothing of lower precedence than a comparison.
struct Decomposer {
  template <class L>
  friend LeftOperand<L> operator<=(Decomposer, const L& left) {
    return {left};
  }
};

/// The message of a failed check `macro(text)` whose values are `values`.
[[nodiscard]] std::string failed_check_message(std::string_view macro, std::string_view text,
                                               std::string_view values);

/// Stops the test unless `expression` holds.
template <class Expression>
void require(const Expression& expression, std::string_view text, std::source_location where) {
  if (Evaluated found = expression.evaluate(); !found.holds) {
    fail(failed_check_message("SELFTEST_REQUIRE", text, found.values), where);
  }
}

/// Records a failure unless `expression` holds, and lets the test go on.
template <class Expression>
void check(const Expression& expression, std::string_view text, std::source_location where) {
  if (Evaluated found = expression.evaluate(); !found.holds) {
    record_failure(failed_check_message("SELFTEST_CHECK", text, found.values), where);
  }
}

}  // namespace runner::detail

// `Decomposer{} <= a == b` is meant to read as it does, which the compilers' -Wparentheses would
// question at every check; the macros hush it for their own statement only.
#define SELFTEST_DETAIL_DECOMPOSED(call, ...)                                          \
  do {                                                                                 \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wparentheses\"") \
        call(::runner::detail::Decomposer{} <= __VA_ARGS__, #__VA_ARGS__,              \
             ::std::source_location::current());                                       \
    _Pragma("GCC diagnostic pop")                                                      \
  } while (false)

/// Requires the expression to hold, or stops the test. A comparison (==, !=, <, <=, >, >=) shows
/// both values: `SELFTEST_REQUIRE(split(s).size() == 4u) failed: 3 == 4`. An expression with &&
/// or || is checked as a whole when it is parenthesized, without its values.
#define SELFTEST_REQUIRE(...) SELFTEST_DETAIL_DECOMPOSED(::runner::detail::require, __VA_ARGS__)

/// Checks the expression as SELFTEST_REQUIRE does, but a failure lets the test go on; the test
/// fails at its end, with every failed check in its output and the first as its cause. Call it
/// from the test's own thread.
#define SELFTEST_CHECK(...) SELFTEST_DETAIL_DECOMPOSED(::runner::detail::check, __VA_ARGS__)
