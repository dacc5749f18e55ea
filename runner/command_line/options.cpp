/*
 * Turns the runner's arguments into an Options value, and renders the help text from the same
 * option table. Each OptionSpec entry in kOptions pairs the spellings and value name that
 * parse_command_line matches with the help line that help_text prints and an apply function that
 * writes the option's field. parse_command_line reads the arguments in order, takes each option's
 * value from =VALUE or the next argument, refuses a second use of any single-use setting, then
 * applies the option. Checks that involve several options run once every argument is read, and the
 * first error ends parsing with no Options returned.
 */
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

// Wraps a composed message as a failed Result<void>, for option setters that must refuse a value.
Result<void> invalid(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

/// `text` as a whole number from 1 to `max`, or an error naming `option` and the bad value.
Result<unsigned> parse_count(std::string_view option, std::string_view text, unsigned max) {
  unsigned count = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Refuses empty text, trailing characters ("3x" stops at 'x'), a number too large for unsigned
  // (status result_out_of_range), and anything outside 1..max; from_chars takes no sign or leading
  // space, so "+3" and " 3" fail too.
  if (status != std::errc() || end != text.data() + text.size() || count < 1 || count > max) {
    return std::unexpected(Error("invalid value '" + std::string(text) + "' for " +
                                 std::string(option) + ": expected a whole number from 1 to " +
                                 std::to_string(max)));
  }
  return count;
}

/// `text` as K/N with 1 <= K <= N <= kMaxCount, or as hash:K/N, or an error naming the bad value.
Result<Partition> parse_partition(std::string_view text) {
  // Every message quotes the whole argument, a "hash:" prefix included, so the user sees what they
  // typed.
  const auto bad = [&](std::string_view why) {
    return std::unexpected(
        Error("invalid value '" + std::string(text) + "' for --partition: " + std::string(why)));
  };
  constexpr std::string_view kHash = "hash:";
  const PartitionSplit split =
      text.starts_with(kHash) ? PartitionSplit::hash : PartitionSplit::count;
  // For "hash:2/3" the shares are "2/3"; without the prefix the whole text is parsed as K/N.
  const std::string_view shares = split == PartitionSplit::hash ? text.substr(kHash.size()) : text;
  // The first slash splits K from N: in "1/2/3" N is read from "2/3", which parse_count refuses
  // because parsing stops at the second slash.
  const std::size_t slash = shares.find('/');
  if (slash == std::string_view::npos) {
    return bad("expected K/N or hash:K/N, such as 2/3");
  }
  Result<unsigned> count = parse_count("--partition", shares.substr(slash + 1), kMaxCount);
  Result<unsigned> index = parse_count("--partition", shares.substr(0, slash), kMaxCount);
  // Both parts are parsed before either is tested, and parse_count's own messages are replaced by
  // one that names the K/N form; "0/3" fails here, as K must be at least 1.
  if (!count || !index) {
    return bad("expected K/N or hash:K/N with whole numbers from 1 to " +
               std::to_string(kMaxCount));
  }
  // Both numbers already lie in 1..kMaxCount; this keeps K within N, so "4/3" is refused and "3/3"
  // accepted.
  if (*index > *count) {
    return bad("K must be from 1 to N");
  }
  return Partition{.index = *index, .count = *count, .split = split};
}

/// One option: its spellings, its value (if it takes one), its help line and what it sets.
struct OptionSpec {
  std::string_view name;        ///< long form, with the dashes
  // Matched only as a whole argument: a short spelling never carries =VALUE, so its value, if any,
  // must be the next argument.
  std::string_view short_name;  ///< short form, or empty
  // When empty the option is a flag: parse_command_line refuses =VALUE for it and never takes the
  // next argument.
  std::string_view value_name;  ///< empty for a flag
  std::string_view help;
  // A repeatable option skips the single-use check in parse_command_line and may appear any number
  // of times.
  bool repeatable = false;
  // Called once per occurrence with the value text, which is empty for a flag; an error return
  // ends parsing.
  Result<void> (*apply)(Options&, std::string_view value);
};

// A linear search of the choice table; on a miss the target is left unchanged and the message
// lists every name in table order, such as "expected one of auto, always, never".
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

/// Puts a parsed value in its option's field, or passes the parse's error on.
template <class T, class Field>
Result<void> set_parsed(Field& target, Result<T> parsed) {
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // Constructing Field from the value lets one helper fill fields of differing types from a parse
  // result; on a failed parse the field is never touched.
  target = Field(*std::move(parsed));
  return {};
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

constexpr std::array<std::pair<std::string_view, NoTests>, 3> kNoTestsChoices{{
    {"pass", NoTests::pass},
    {"warn", NoTests::warn},
    {"fail", NoTests::fail},
}};

// The one table of options: find_option searches it front to back and help_text prints it in the
// same order, so an entry's position is its place in the help.
constexpr std::array kOptions{
    OptionSpec{"--exact", "", "", "filters must equal whole test names", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.exact = true;
                 return {};
               }},
    OptionSpec{"--skip", "", "TEXT", "leave out tests whose names contain TEXT (repeatable)", true,
               [](Options& o, std::string_view v) -> Result<void> {
                 // Each --skip appends, so repeats accumulate rather than replace one another.
                 o.skips.emplace_back(v);
                 return {};
               }},
    OptionSpec{"--list", "", "", "print the selected test names and run nothing", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.list = true;
                 return {};
               }},
    OptionSpec{"--test-threads", "", "N", "run N tests at a time (default: the cores)", false,
               [](Options& o, std::string_view v) {
                 // Bounded by kMaxTestThreads rather than kMaxCount; zero is refused by
                 // parse_count.
                 return set_parsed(o.threads, parse_count("--test-threads", v, kMaxTestThreads));
               }},
    OptionSpec{"--isolation", "", "MODE",
               "run each test in a process of its own (process, default) or on a thread", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.isolation, "--isolation", v, kIsolationModes);
               }},
    OptionSpec{"--timeout", "", "SECONDS", "fail and kill a test that runs longer (processes only)",
               false,
               [](Options& o, std::string_view v) {
                 return set_parsed(o.timeout, parse_count("--timeout", v, kMaxTimeoutSeconds));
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
                 // Writes the same field as --include-ignored; setting_of makes the two one
                 // setting, so giving both is refused instead of the later one winning.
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
                 // Writes the same field as --format, and setting_of files both under "--format",
                 // so they cannot be combined.
                 o.format = OutputFormat::terse;
                 return {};
               }},
    OptionSpec{"--color", "", "WHEN", "colour ok/FAILED: auto (default), always or never", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.color, "--color", v, kColorModes);
               }},
    OptionSpec{"--junit", "", "PATH", "also write the JUnit report to PATH", false,
               [](Options& o, std::string_view v) -> Result<void> {
                 // "--junit=" stores an empty path; that is refused only after the loop, where
                 // every path is checked.
                 o.junit_path = std::string(v);
                 return {};
               }},
    OptionSpec{"--json", "", "PATH", "also write the JSON Lines report to PATH", false,
               [](Options& o, std::string_view v) -> Result<void> {
                 o.json_path = std::string(v);
                 return {};
               }},
    OptionSpec{"--fail-fast", "", "", "start no test after the first failure (--max-fail 1)", false,
               [](Options& o, std::string_view) -> Result<void> {
                 // Same field and effect as --max-fail 1; the two share a setting, so only one of
                 // them may be given.
                 o.max_fail = 1;
                 return {};
               }},
    OptionSpec{"--max-fail", "", "N", "start no test once N have failed (running ones finish)",
               false,
               [](Options& o, std::string_view v) {
                 return set_parsed(o.max_fail, parse_count("--max-fail", v, kMaxCount));
               }},
    OptionSpec{
        "--partition", "", "K/N",
        "run only the K-th of N shares of the selected tests (hash:K/N: by name)", false,
        [](Options& o, std::string_view v) { return set_parsed(o.partition, parse_partition(v)); }},
    OptionSpec{"--no-tests", "", "WHAT",
               "when the filters select no test: fail (default, exit 2), warn or pass", false,
               [](Options& o, std::string_view v) {
                 return set_choice(o.no_tests, "--no-tests", v, kNoTestsChoices);
               }},
    OptionSpec{"--version", "", "", "print the runner's version and run nothing", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.version = true;
                 return {};
               }},
    OptionSpec{"--help", "-h", "", "print this help and run nothing", false,
               [](Options& o, std::string_view) -> Result<void> {
                 o.help = true;
                 return {};
               }},
};

/// Options that set the same thing, of which only one may be given.
std::string_view setting_of(std::string_view name) {
  // Maps an alias to the option whose field it shares, so that parse_command_line counts both as
  // one setting: "-q --format json" is refused as combining --quiet with --format. Any other name
  // is its own setting.
  if (name == "--quiet") {
    return "--format";
  }
  if (name == "--include-ignored") {
    return "--ignored";
  }
  if (name == "--fail-fast") {
    return "--max-fail";
  }
  return name;
}

const OptionSpec* find_option(std::string_view spelling) {
  for (const OptionSpec& spec : kOptions) {
    // The emptiness test keeps entries without a short form from matching an empty spelling.
    if (spelling == spec.name || (!spec.short_name.empty() && spelling == spec.short_name)) {
      return &spec;
    }
  }
  return nullptr;
}

/// The option that the argument `arg` gives (a long one possibly with =VALUE), or null.
const OptionSpec* option_spelled(std::string_view arg) {
  // The same shape test that parse_command_line applies, so a lone "-" or plain text is never
  // taken for an option.
  if (arg.size() < 2 || arg[0] != '-') {
    return nullptr;
  }
  // Only long forms are cut at '=': "--json=r" looks up "--json", while "-q=x" looks up the whole
  // text and finds nothing.
  return find_option(arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg);
}

}  // namespace

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  // (setting, spelling) of each single-use option given so far.
  std::vector<std::pair<std::string_view, std::string_view>> settings_seen;
  // Set by a bare "--"; every argument after it is a filter, even one that starts with a dash.
  bool only_filters = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" or any text without a leading dash is a filter, not an option.
    if (only_filters || arg.size() < 2 || arg[0] != '-') {
      options.filters.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    // Only a long option can carry =VALUE: for "--format=json" equals is 8 and the spelling is
    // "--format"; a short form keeps the whole argument as its spelling.
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view spelling = arg.substr(0, equals);
    const OptionSpec* spec = find_option(spelling);
    if (spec == nullptr) {
      return std::unexpected(Error("unknown option '" + std::string(spelling) + "'"));
    }
    std::string_view value;
    // A flag given as "--list=yes" is refused rather than having its value silently dropped.
    if (spec->value_name.empty()) {
      if (equals != std::string_view::npos) {
        return std::unexpected(Error("option '" + std::string(spelling) +
                                     "' takes no value, but got '" +
                                     std::string(arg.substr(equals + 1)) + "'"));
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Consumes the next argument as the value, advancing i so that the loop does not read it
      // again as a filter.
      value = args[++i];
      // A value forgotten before the next option (`--junit --json r.jsonl`) would otherwise be
      // taken as a file name or a filter; a value meant to look like an option is given with =.
      if (option_spelled(value) != nullptr) {
        return std::unexpected(Error("option '" + std::string(spelling) + "' needs a value (" +
                                     std::string(spec->value_name) + "), but got the option '" +
                                     std::string(value) + "' (for a value that looks like an " +
                                     "option, write " + std::string(spelling) + "=" +
                                     std::string(value) + ")"));
      }
    } else {
      // The option was the last argument, so nothing is left to be its value.
      return std::unexpected(Error("option '" + std::string(spelling) + "' needs a value (" +
                                   std::string(spec->value_name) + ")"));
    }
    // Runs after the value is found, so a missing value is reported before a repeat; repeatable
    // options such as --skip are exempt.
    if (!spec->repeatable) {
      const std::string_view setting = setting_of(spec->name);
      const auto earlier = std::ranges::find(settings_seen, setting,
                                             &std::pair<std::string_view, std::string_view>::first);
      if (earlier != settings_seen.end()) {
        // Compared by spelling, not by entry: "-q -q" is a repeat, while "--quiet -q" is reported
        // as a combination, naming the earlier spelling.
        return std::unexpected(
            Error(earlier->second == spelling
                      ? "option '" + std::string(spelling) + "' given more than once"
                      : "option '" + std::string(spelling) + "' cannot be combined with '" +
                            std::string(earlier->second) + "'"));
      }
      // Records the first spelling of the setting, which later messages quote.
      settings_seen.emplace_back(setting, spelling);
    }
    // The apply function parses and stores the value; its error, such as a bad --format choice, is
    // passed on unchanged.
    if (Result<void> applied = spec->apply(options, value); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // A thread cannot be stopped from outside, so only a test in a process of its own can be timed
  // out.
  if (options.timeout && options.isolation == Isolation::thread) {
    // Tested only once every argument is read, so the order in which --timeout and --isolation
    // appear does not matter.
    return std::unexpected(Error("option '--timeout' needs --isolation process"));
  }
  // A listing runs nothing, so a report file would never come.
  for (const auto& [path, name] :
       {std::pair{&options.junit_path, "--junit"}, std::pair{&options.json_path, "--json"}}) {
    if (*path && options.list) {
      return std::unexpected(
          Error("option '" + std::string(name) + "' cannot be combined with '--list'"));
    }
    // "--junit=" yields a path that is set but empty, which no check made while applying the
    // option refuses.
    if (*path && (*path)->empty()) {
      return std::unexpected(Error("option '" + std::string(name) + "' needs a file name"));
    }
  }
  return options;
}

std::string help_text(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS] [FILTER...]\n\n";
  text +=
      "Runs the tests whose names contain any FILTER (every test when none is given).\n"
      "Exit status: 0 when every selected test passed, 1 when any failed (or a report\n"
      "file could not be written), 2 for a bad command line (a report PATH that cannot\n"
      "take a report included) or, unless --no-tests says otherwise, filters that\n"
      "select no test, 128 + N when the run was stopped by signal N (130 for Ctrl-C).\n\n"
      "--max-fail and --fail-fast: once N tests have failed no further test starts; the\n"
      "tests already running (with --test-threads above 1) finish and are reported, so\n"
      "more than N may fail; the rest are reported as not run, and the exit status is 1.\n"
      "Ignored tests run with --include-ignored count like any other. --partition splits\n"
      "the tests that the filters select, in table order: the i-th of them (from 1) is in\n"
      "share ((i - 1) mod N) + 1, so the N shares together run each test exactly once.\n"
      "--partition hash:K/N puts each test in share (FNV-1a-64(name) mod N) + 1 instead:\n"
      "a test stays in its share when other tests are added or removed.\n"
      "--junit and --json files are written beside PATH (beside the file that a link\n"
      "leads to) and renamed onto it when the run ends, also after a crashed test or an\n"
      "interrupt (in process isolation; a crash or Ctrl-C in thread isolation ends the\n"
      "runner before any file is in place); a device or a FIFO is written to directly.\n"
      "A value that is itself one of these options (--junit --json, a path forgotten)\n"
      "is refused; write such a value as --junit=--json (or a path as ./--json).\n"
      "Under bazel test, what the options leave unsaid is read from Bazel's variables:\n"
      "the shard (TEST_TOTAL_SHARDS, TEST_SHARD_INDEX), the JUnit file (XML_OUTPUT_FILE),\n"
      "the filter (TESTBRIDGE_TEST_ONLY) and more (docs/bazel.md in the sources).\n\n"
      "Options:\n";
  // One line per table entry, short form first when there is one, such as "  -q, --quiet" followed
  // by its help.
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
    // Pads the spelling column to 26 characters so that help texts line up: "  --test-threads N"
    // is 18 characters and grows to 26, while a longer spelling keeps two spaces before its help.
    spelling.resize(std::max<std::size_t>(spelling.size() + 2, 26), ' ');
    text += spelling;
    text += spec.help;
    text += '\n';
  }
  return text;
}

}  // namespace runner
