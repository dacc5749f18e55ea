// Error values and the Result type that every fallible function of the project returns.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

/// A message text known at compile time (a string literal), which an Error keeps without a copy.
struct FixedText {
  // consteval: only a constant, and so statically stored, text can be kept by reference.
  consteval FixedText(const char* literal) : text(literal) {}  // NOLINT: converts on purpose
  std::string_view text;
};

/// An owned failure carrying one message text and no chain of causes.
///
/// Fixed texts are kept without allocating, so rejecting an input on a hot path costs no more
/// than accepting it; composed texts are owned.
class Error {
 public:
  explicit Error(FixedText message) : fixed_(message.text) {}
  template <class Text>
  requires std::same_as<std::remove_cvref_t<Text>, std::string>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the requires-clause admits strings only
  explicit Error(Text&& message) : owned_(std::forward<Text>(message)) {}

  [[nodiscard]] std::string_view message() const noexcept {
    return fixed_.data() != nullptr ? fixed_ : std::string_view(owned_);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message();
  }

 private:
  std::string_view fixed_;  ///< the fixed text, or empty with a null data pointer
  std::string owned_;
};

/// Success with a value of type T, or an Error.
template <class T>
using Result = std::expected<T, Error>;

/// Turns an absent value into an error whose message is `message`.
template <class T>
[[nodiscard]] Result<T> value_or_error(std::optional<T> value, std::string message) {
  if (value) {
    return std::move(*value);
  }
  return std::unexpected(Error(std::move(message)));
}

/// Names an integer type for messages by its width, such as "std::uint16_t".
template <std::integral T>
[[nodiscard]] std::string integer_type_name() {
  return std::string(std::is_signed_v<T> ? "std::int" : "std::uint") +
         std::to_string(std::numeric_limits<std::make_unsigned_t<T>>::digits) + "_t";
}

/// The integer-conversion error for a `value` that does not fit in `To`; kept out of line so
/// that the checks around it stay small enough to inline into loops.
template <std::integral To, std::integral From>
[[nodiscard, gnu::cold, gnu::noinline]] Error conversion_error(From value) {
  return Error("integer conversion failed: " + std::to_string(value) + " does not fit in " +
               integer_type_name<To>());
}

/// Converts `value` to the integer type `To`, or fails with an integer-conversion error when
/// the value does not fit; bits are never cut.
template <std::integral To, std::integral From>
requires(!std::same_as<To, bool> && !std::same_as<From, bool>)
    [[nodiscard]] constexpr Result<To> checked_narrow(From value) {
  if (std::in_range<To>(value)) [[likely]] {
    return static_cast<To>(value);
  }
  return std::unexpected(conversion_error<To>(value));
}

}  // namespace base
