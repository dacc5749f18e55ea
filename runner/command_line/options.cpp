#include "runner/command_line/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace runner {
namespace {

using base::Error;
using base::Result;

Result<void> invalid(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

/// `text` as a whole number from 1 to `max`, or an error naming `option` and the bad value.
Result<unsigned> parse_count(std::string_view option, std::string_view text, unsigned max) {
  unsigned count = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (status != std::errc() || end != text.data() + text.size() || count < 1 || count > max) {
    return std::unexpected(Error("invalid value '" + std::string(text) + "' for " +
                                 std::string(option) + ": expected a whole number from 1 to " +
                                 std::to_string(max)));
  }
  return count;
}

/// One option: its spellings, its value (if it takes one), its help line and what it sets.
struct OptionSpec {
  std::string_view name;        ///< long form, with the dashes
  std::string_view short_name;  ///< short form, or empty
  std::string_view value_name;  ///< empty for a flag
  std::string_view help;
  bool repeatable = false;
  Result<void> (*apply)(Options&, std::string_view value);
};

template <class Enum, std::size_t N>
Result<void> set_choice(Enum& target, std::string_view option, std::string_view value,
                        const std::array<std::pair<std::string_view, Enum>, N>& choices) {
  std::string names;
  for (const auto& [choice_name, choice] : choices) {
    if (value == choice_name) {
      target = choice;
      return {};
    }
    names += names.empty() ? "" : ", ";
    names += choice_name;
  }
  return invalid("invalid value '" + std::string(value) + "' for " + std::string(option) +
                 ": expected one of " + names);
}

constexpr std::array<std::pair<std::string_view, OutputFormat>, 4> kFormats{{
    {"pretty", OutputFormat::pretty},
    {"terse", OutputFormat::terse},
    {"json", OutputFormat::json},
    {"junit", OutputFormat::junit},
}};

constexpr std::array<std::pair<std::string_view, ColorMode>, 3> kColorModes{{
    {"auto", ColorMode::automatic},
    {"always", ColorMode::always},
    {"never", ColorMode::never},
}};

constexpr std::array<std::pair<std::string_view, Isolation>, 2> kIsolationModes{{
    {"process", Isolation::process},
    {"thread", Isolation::thread},
}};

constexpr std::array kOptions{
    OptionSpec{"--exact", "", "", "filters must equal whole test names", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.exact = true;
                 return {};
               }},
    OptionSpec{"--skip", "", "TEXT", "leave out tests whose names contain TEXT (repeatable)", true,
               [](Options& o, std::string_view v) -> Result<void> {
                 o.skips.emplace_back(v);
                 return {};
               }},
    OptionSpec{"--list", "", "", "print the selected test names and run nothing", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.list = true;
                 return {};
               }},
    OptionSpec{"--test-threads", "", "N", "run N tests at a time (default: the cores)", false,
               [](Options& o, std::string_view v) -> Result<void> {
                 Result<unsigned> count = parse_count("--test-threads", v, kMaxTestThreads);
                 if (!count) {
                   return std::unexpected(std::move(count.error()));
                 }
                 o.threads = *count;
                 return {};
               }},
    OptionSpec{"--isolation", "", "MODE",
               "run each test in a process of its own (process, default) or on a thread", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.isolation, "--isolation", v, kIsolationModes);
               }},
    OptionSpec{"--timeout", "", "SECONDS", "fail and kill a test that runs longer (processes only)",
               false,
               [](Options& o, std::string_view v) -> Result<void> {
                 Result<unsigned> seconds = parse_count("--timeout", v, kMaxTimeoutSeconds);
                 if (!seconds) {
                   return std::unexpected(std::move(seconds.error()));
                 }
                 o.timeout = std::chrono::seconds(*seconds);
                 return {};
               }},
    OptionSpec{"--nocapture", "", "", "leave test output uncaptured, straight to the terminal",
               false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.nocapture = true;
                 return {};
               }},
    OptionSpec{"--show-output", "", "", "show the output of passed tests too", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.show_output = true;
                 return {};
               }},
    OptionSpec{"--ignored", "", "", "run only the ignored tests", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.ignored = IgnoredTests::only;
                 return {};
               }},
    OptionSpec{"--include-ignored", "", "", "run the ignored tests as well", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.ignored = IgnoredTests::include;
                 return {};
               }},
    OptionSpec{"--format", "", "FORMAT", "report as pretty (default), terse, json or junit", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.format, "--format", v, kFormats);
               }},
    OptionSpec{"--quiet", "-q", "", "one character per test (same as --format terse)", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.format = OutputFormat::terse;
                 return {};
               }},
    OptionSpec{"--color", "", "WHEN", "colour ok/FAILED: auto (default), always or never", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.color, "--color", v, kColorModes);
               }},
    OptionSpec{"--help", "-h", "", "print this help and run nothing", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.help = true;
                 return {};
               }},
};

/// Options that set the same thing, of which only one may be given.
std::string_view setting_of(std::string_view name) {
  if (name == "--quiet") {
    return "--format";
  }
  if (name == "--include-ignored") {
    return "--ignored";
  }
  return name;
}

const OptionSpec* find_option(std::string_view spelling) {
  for (const OptionSpec& spec : kOptions) {
    if (spelling == spec.name || (!spec.short_name.empty() && spelling == spec.short_name)) {
      return &spec;
    }
  }
  return nullptr;
}

}  // namespace

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  // (setting, spelling) of each single-use option given so far.
  std::vector<std::pair<std::string_view, std::string_view>> settings_seen;
  bool only_filters = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (only_filters || arg.size() < 2 || arg[0] != '-') {
      options.filters.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view spelling = arg.substr(0, equals);
    const OptionSpec* spec = find_option(spelling);
    if (spec == nullptr) {
      return std::unexpected(Error("unknown option '" + std::string(spelling) + "'"));
    }
    std::string_view value;
    if (spec->value_name.empty()) {
      if (equals != std::string_view::npos) {
        return std::unexpected(Error("option '" + std::string(spelling) +
                                     "' takes no value, but got '" +
                                     std::string(arg.substr(equals + 1)) + "'"));
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(Error("option '" + std::string(spelling) + "' needs a value (" +
                                   std::string(spec->value_name) + ")"));
    }
    if (!spec->repeatable) {
      const std::string_view setting = setting_of(spec->name);
      const auto earlier = std::ranges::find(settings_seen, setting,
                                             &std::pair<std::string_view, std::string_view>::first);
      if (earlier != settings_seen.end()) {
        return std::unexpected(
            Error(earlier->second == spelling
                      ? "option '" + std::string(spelling) + "' given more than once"
                      : "option '" + std::string(spelling) + "' cannot be combined with '" +
                            std::string(earlier->second) + "'"));
      }
      settings_seen.emplace_back(setting, spelling);
    }
    if (Result<void> applied = spec->apply(options, value); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // A thread cannot be stopped from outside, so only a test in a process of its own can be timed
  // out.
  if (options.timeout && options.isolation == Isolation::thread) {
    return std::unexpected(Error("option '--timeout' needs --isolation process"));
  }
  return options;
}

std::string help_text(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS] [FILTER...]\n\n";
  text +=
      "Runs the tests whose names contain any FILTER (every test when none is given).\n"
      "Exit status: 0 when every selected test passed, 1 when any failed, 2 for a bad\n"
      "command line, 128 + N when the run was stopped by signal N (130 for Ctrl-C).\n\n"
      "Options:\n";
  for (const OptionSpec& spec : kOptions) {
    std::string spelling = "  ";
    if (!spec.short_name.empty()) {
      spelling += spec.short_name;
      spelling += ", ";
    }
    spelling += spec.name;
    if (!spec.value_name.empty()) {
      spelling += ' ';
      spelling += spec.value_name;
    }
    spelling.resize(std::max<std::size_t>(spelling.size() + 2, 26), ' ');
    text += spelling;
    text += spec.help;
    text += '\n';
  }
  return text;
}

}  // namespace runner
