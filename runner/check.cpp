#include "runner/check.hpp"

#include <string>

namespace runner {
namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void fail(std::string_view message, std::source_location where) {
  std::string text(base_name(where.file_name()));
  text += ':';
  text += std::to_string(where.line());
  text += ": ";
  text += message;
  throw CheckFailure(std::move(text));
}

void require_outcome(bool succeeded, bool success_expected, std::string_view call,
                     std::source_location where) {
  if (succeeded == success_expected) {
    return;
  }
  std::string message = "expected ";
  message += call;
  message += success_expected ? " to succeed, but it failed" : " to fail, but it succeeded";
  fail(message, where);
}

}  // namespace runner
