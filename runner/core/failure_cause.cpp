// The names of the kinds of failure, and the one line that a failure's own text gives as its
// cause.
#include <string>
#include <string_view>

#include "runner/core/reporter.hpp"

namespace runner {
namespace {

/// What a cut cause ends with: the count of the bytes left out.
std::string left_out_note(std::size_t count) {
  return " [... " + std::to_string(count) + " bytes more]";
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::none:
      return "";
    case FailureKind::check:
      return "check";
    case FailureKind::leak:
      return "leak";
    case FailureKind::crash:
      return "crash";
    case FailureKind::exit:
      return "exit";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::interrupt:
      return "interrupt";
    case FailureKind::runner:
      return "runner";
  }
  return "";
}

bool failure_is_error(FailureKind kind) {
  return kind != FailureKind::none && kind != FailureKind::check && kind != FailureKind::leak;
}

std::string cause_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    return "test failed";
  }
  if (line.size() <= kCauseLimit) {
    return std::string(line);
  }
  // The count is of fewer bytes than the whole line, so it has no more digits than its size: the
  // cut line with its count stays within the limit, and a cause cut once is never cut again.
  const std::size_t count_room = left_out_note(line.size()).size();
  const std::size_t kept = kCauseLimit - count_room;
  return std::string(line.substr(0, kept)) + left_out_note(line.size() - kept);
}

}  // namespace runner
