// Fuzzes the runner's command line: any argument vector gives options within their documented
// bounds, or an error that quotes the argument it is about; never a crash.
//
// Input: the arguments after the program name, each ended by a NUL byte (the last one may lack
// it), so that `printf -- '--skip\0mlp\0' > seed` writes a seed by hand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/command_line/options.hpp"

namespace {

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz_command_line: %s\n", what);
    std::abort();
  }
}

std::vector<std::string_view> split_arguments(std::string_view bytes) {
  std::vector<std::string_view> args;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    args.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return args;
}

bool quoted_in(std::string_view message, std::string_view text) {
  return message.find("'" + std::string(text) + "'") != std::string_view::npos;
}

/// Whether `message` quotes an argument whole, or the spelling before its '=', or the value
/// after it: the part of the command line that the error is about.
bool quotes_an_argument(std::string_view message, const std::vector<std::string_view>& args) {
  for (const std::string_view arg : args) {
    const std::size_t equals = arg.find('=');
    if (quoted_in(message, arg) ||
        (equals != std::string_view::npos && (quoted_in(message, arg.substr(0, equals)) ||
                                              quoted_in(message, arg.substr(equals + 1))))) {
      return true;
    }
  }
  return false;
}

bool is_argument(std::string_view text, const std::vector<std::string_view>& args) {
  for (const std::string_view arg : args) {
    if (arg == text || (arg.size() > text.size() && arg.ends_with(text) &&
                        arg[arg.size() - text.size() - 1] == '=')) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> args = split_arguments(bytes);
  const base::Result<runner::Options> options = runner::parse_command_line(args);
  if (!options) {
    const std::string_view message = options.error().message();
    require(!message.empty(), "an empty error");
    require(quotes_an_argument(message, args), "an error that quotes no argument");
    return 0;
  }
  const runner::Options& parsed = *options;
  if (const std::optional<unsigned> threads = parsed.threads) {
    require(*threads >= 1 && *threads <= runner::kMaxTestThreads, "--test-threads out of bounds");
  }
  if (const std::optional<std::chrono::seconds> timeout = parsed.timeout) {
    require(timeout->count() >= 1 && timeout->count() <= runner::kMaxTimeoutSeconds,
            "--timeout out of its bounds");
    require(parsed.isolation == runner::Isolation::process, "--timeout with thread isolation");
  }
  require(parsed.filters.size() + parsed.skips.size() <= args.size(),
          "more filters and skips than arguments");
  for (const std::string& filter : parsed.filters) {
    require(is_argument(filter, args), "a filter that is no argument");
  }
  for (const std::string& skip : parsed.skips) {
    require(is_argument(skip, args), "a skip that is no argument or value");
  }
  return 0;
}
