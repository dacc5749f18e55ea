#include <string>
#include <string_view>

#include "runner/core/reporter.hpp"

namespace runner {
namespace {

/// Whether `line` is a check's message as runner::fail() writes it: a file's base name, a colon,
/// a line number, a colon and a space ("shape_checks.cpp:41: ...").
bool is_check_message(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string_view place = line.substr(0, colon);
  const std::size_t number = place.rfind(':');
  if (number == std::string_view::npos || number == 0 || number + 1 == place.size() ||
      place.substr(0, number).find_first_of(" /:") != std::string_view::npos) {
    return false;
  }
  return place.substr(number + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

/// Whether `line` is one that the runner's own code in the test's process writes for a test
/// whose body failed.
bool is_body_failure(std::string_view line) {
  return line.starts_with("Error: ") || line.starts_with("test stopped by an exception") ||
         line.starts_with("test passed, but it is marked as expected to fail") ||
         line.starts_with("the test's process failed outside the test: ") || is_check_message(line);
}

bool is_leak(std::string_view line) {
  return line.starts_with("test leaked ");
}

bool is_sanitizer_verdict(std::string_view line) {
  return line.starts_with("test failed: ThreadSanitizer reported it");
}

/// The most of one line that a failure's cause carries: a CI server shows it as the failure's
/// title, and a report keeps it beside the output it came from.
constexpr std::size_t kCauseLimit = 4096;

/// `line` as the cause of a failure of `kind`, cut to kCauseLimit bytes with a count of the rest.
FailureCause cause_of(FailureKind kind, std::string_view line) {
  if (line.size() <= kCauseLimit) {
    return {.kind = kind, .line = std::string(line)};
  }
  return {.kind = kind,
          .line = std::string(line.substr(0, kCauseLimit)) + " [... " +
                  std::to_string(line.size() - kCauseLimit) + " bytes more]"};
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

FailureCause failure_cause_in(std::string_view output) {
  std::string_view body_line;
  std::string_view leak_line;
  std::string_view sanitizer_line;
  std::string_view last_line;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    last_line = line;
    if (is_body_failure(line)) {
      body_line = line;
    } else if (is_leak(line)) {
      leak_line = line;
    } else if (is_sanitizer_verdict(line)) {
      sanitizer_line = line;
    }
  }
  if (!body_line.empty()) {
    return cause_of(FailureKind::check, body_line);
  }
  if (!leak_line.empty()) {
    return cause_of(FailureKind::leak, leak_line);
  }
  if (!sanitizer_line.empty()) {
    return cause_of(FailureKind::check, sanitizer_line);
  }
  return cause_of(FailureKind::check,
                  last_line.empty() ? std::string_view("test failed") : last_line);
}

}  // namespace runner
