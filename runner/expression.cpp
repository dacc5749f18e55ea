/*
 * Builds the text of a failed check. quoted() escapes text for display, and failed_check_message()
 * joins the macro name, the expression as written and its values.
 */
#include "runner/expression.hpp"

#include <string>

namespace runner::detail {

std::string quoted(std::string_view text, char quote) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string result(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      result += "\\x";
      result += kHexDigits[byte >> 4];
      result += kHexDigits[byte & 0xf];
    } else {
      result += c;
    }
  }
  result += quote;
  return result;
}

std::string failed_check_message(std::string_view macro, std::string_view text,
                                 std::string_view values) {
  std::string message(macro);
  message += '(';
  message += text;
  message += ") failed";
  // An empty values string, as from a false bool operand, ends the message at "failed".
  if (!values.empty()) {
    message += ": ";
    message += values;
  }
  return message;
}

}  // namespace runner::detail
