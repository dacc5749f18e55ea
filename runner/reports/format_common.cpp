/*
 * Text helpers shared by the report formats. One renders a duration in seconds, and the other
 * quotes a text so a shell reads it literally, for a command that re-runs one test.
 */
#include "runner/reports/format_common.hpp"

#include <cstdio>

namespace runner {
namespace {

/// Characters a shell takes literally, so a name made of them needs no quotes.
bool is_shell_safe(std::string_view text) {
  // An empty text counts as unsafe, so shell_quoted turns it into '' and it still passes as one
  // argument.
  return !text.empty() && text.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV"
                              "WXYZ0123456789_:./,+-=@%") == std::string_view::npos;
}

}  // namespace

// Truncates to whole milliseconds before splitting them, so 1999999 ns gives "0.001".
std::string format_seconds(std::chrono::nanoseconds elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  char buffer[32];
  const int written = std::snprintf(buffer, sizeof buffer, "%lld.%03lld",
                                    static_cast<long long>(milliseconds / 1000),
                                    static_cast<long long>(milliseconds % 1000));
  return {buffer, static_cast<std::size_t>(written)};
}

std::string shell_quoted(std::string_view text) {
  if (is_shell_safe(text)) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so each one closes the run, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace runner
