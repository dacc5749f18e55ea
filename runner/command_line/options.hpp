// The runner's command line: its options, their parsing and the help text.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "runner/command_line/layer.hpp"
#include "runner/core/reporter.hpp"

namespace runner {

enum class OutputFormat { pretty, terse, json, junit };
enum class ColorMode { automatic, always, never };
enum class IgnoredTests { report, only, include };
/// What a run whose filters select no test does.
enum class NoTests { pass, warn, fail };

/// How a selection is cut into shares.
enum class PartitionSplit {
  count,  ///< --partition K/N: by position, dealt out in turn
  hash,   ///< --partition hash:K/N: by a stable hash of each test's name
};

/// The K-th of N shares of a selection (--partition [hash:]K/N), K from 1 to N.
struct Partition {
  unsigned index = 1;  ///< K
  unsigned count = 1;  ///< N
  PartitionSplit split = PartitionSplit::count;
};

/// Everything the command line can ask for; the defaults are a plain run of every test.
struct Options {
  std::vector<std::string> filters;  ///< select names containing (with exact: equal to) any
  std::vector<std::string> skips;    ///< leave out names containing (with exact: equal to) any
  bool exact = false;
  bool list = false;
  std::optional<unsigned> threads;  ///< tests at once; unset means the machine's cores
  Isolation isolation = Isolation::process;
  std::optional<std::chrono::seconds> timeout;  ///< kill a test that runs longer (processes only)
  bool nocapture = false;                       ///< test output straight to standard error
  bool show_output = false;                     ///< show captured output of passed tests too
  IgnoredTests ignored = IgnoredTests::report;
  OutputFormat format = OutputFormat::pretty;
  ColorMode color = ColorMode::automatic;
  std::optional<std::string> junit_path;  ///< also write the JUnit report to this file
  std::optional<std::string> json_path;   ///< also write the JSON Lines report to this file
  unsigned max_fail = 0;                  ///< start no test once this many failed; 0: no limit
  std::optional<Partition> partition;
  NoTests no_tests = NoTests::fail;
  bool help = false;
  bool version = false;  ///< print the runner's version and run nothing
};

/// The largest value --test-threads accepts.
inline constexpr unsigned kMaxTestThreads = 1024;

/// The largest value --timeout accepts: a week.
inline constexpr unsigned kMaxTimeoutSeconds = 7 * 24 * 60 * 60;

/// The largest value --max-fail and the N of --partition accept.
inline constexpr unsigned kMaxCount = 1'000'000;

/// Parses the arguments after the program name; a bad command line is an error naming the
/// offending argument.
[[nodiscard]] base::Result<Options> parse_command_line(std::span<const std::string_view> args);

/// The --help text for a program started as `program`.
[[nodiscard]] std::string help_text(std::string_view program);

}  // namespace runner
