// Error values and the Result type that every fallible function of the project returns.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

/// An owned failure carrying one message text and no chain of causes.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message_;
  }

 private:
  std::string message_;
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

/// Converts `value` to the integer type `To`, or fails with an integer-conversion error when
/// the value does not fit; bits are never cut.
template <std::integral To, std::integral From>
requires(!std::same_as<To, bool> && !std::same_as<From, bool>)
    [[nodiscard]] constexpr Result<To> checked_narrow(From value) {
  if (std::in_range<To>(value)) {
    return static_cast<To>(value);
  }
  return std::unexpected(Error("integer conversion failed: " + std::to_string(value) +
                               " does not fit in " + integer_type_name<To>()));
}

}  // namespace base
