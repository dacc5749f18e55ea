// The promise of the command line and of the selection of tests: what each option reads as,
// --help, the filters and the shares, Bazel's variables, and the refusal of a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks/harness.hpp"
#include "runner/check.hpp"
#include "runner/command_line/options.hpp"
#include "runner/command_line/selection.hpp"
#include "runner/command_line/test_environment.hpp"
#include "runner/core/bounded_text.hpp"
#include "runner/core/kept_output.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/core/thread_executor.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/process_control.hpp"
#include "runner/process/process_executor.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/process/record.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/process/stray_keeper.hpp"
#include "runner/process/supervised_test.hpp"
#include "runner/reports/text_encoding.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using runner::IgnoredTests;
using runner::Options;
using runner::OutputFormat;

// Fails the test with the parser's message when a command line is rejected, so callers receive
// Options directly.
Options parsed(std::vector<std::string_view> args) {
  base::Result<Options> options = runner::parse_command_line(args);
  if (!options) {
    runner::fail("rejected: " + std::string(options.error().message()));
  }
  return *options;
}

// Reads command lines in process and checks each resulting field.
SELFTEST_TEST()
void command_line_options_are_read() {
  // An empty command line means every test, pretty output, ignored tests reported, no thread
  // count, no listing.
  const Options plain = parsed({});
  runner::check(plain.filters.empty() && !plain.exact && !plain.list && !plain.threads &&
                    plain.format == OutputFormat::pretty && plain.ignored == IgnoredTests::report,
                "the defaults are not a plain run of every test");

  // Mixes the spaced and `=` forms. "b" after --list is a filter because --list takes no value,
  // and "--" ends the options, so "--not-an-option" becomes a filter.
  const Options full = parsed({"--exact", "a", "--skip", "x", "--skip=y", "--test-threads", "3",
                               "--nocapture", "--show-output", "--include-ignored", "--format=json",
                               "--color", "never", "--list", "b", "--", "--not-an-option"});
  runner::check(full.filters == std::vector<std::string>{"a", "b", "--not-an-option"},
                "filters were not collected in order, or '--' did not end the options");
  runner::check(full.skips == std::vector<std::string>{"x", "y"}, "--skip did not repeat");
  runner::check(full.exact && full.list && full.nocapture && full.show_output,
                "a flag was not set");
  runner::check(full.threads == 3u, "--test-threads 3 was not read");
  // Unless told otherwise, each test runs in its own process, with no time limit.
  runner::check(full.isolation == runner::Isolation::process && !full.timeout,
                "the default is not a process per test without a timeout");
  const Options threads = parsed({"--isolation", "thread"});
  runner::check(threads.isolation == runner::Isolation::thread, "--isolation thread not read");
  // "--timeout=90" becomes a duration of 90 seconds.
  runner::check(parsed({"--timeout=90"}).timeout == std::chrono::seconds(90), "--timeout not read");
  runner::check(full.ignored == IgnoredTests::include && full.format == OutputFormat::json &&
                    full.color == runner::ColorMode::never,
                "a value option was not read");

  runner::check(parsed({"-q"}).format == OutputFormat::terse, "-q is not the terse format");
  runner::check(parsed({"--ignored"}).ignored == IgnoredTests::only, "--ignored not read");
  // 1024 is the largest accepted thread count; 1025 is refused in the bad-command-line cases.
  runner::check(parsed({"--test-threads", "1024"}).threads == 1024u, "the largest count refused");
  // A lone "-" does not count as an option.
  runner::check(parsed({"-"}).filters == std::vector<std::string>{"-"}, "'-' is a filter");
  runner::check(parsed({"-h"}).help && parsed({"--help"}).help, "help not read");
}

SELFTEST_TEST()
void help_names_every_option() {
  // Each option must appear in its usage form, value name included, along with the usage line for
  // the given program name.
  const std::string help = runner::help_text("selftest");
  for (std::string_view option :
       {"--exact", "--skip TEXT", "--list", "--test-threads N", "--isolation MODE",
        "--timeout SECONDS", "--nocapture", "--show-output", "--ignored", "--include-ignored",
        "--format FORMAT", "-q, --quiet", "--color WHEN", "-h, --help",
        "Usage: selftest [OPTIONS] [FILTER...]"}) {
    runner::check(help.find(option) != std::string::npos,
                  "the help does not mention " + std::string(option));
  }
  // As a program prints it, each option starting a line of its own.
  const ProcessResult printed = run_process({kRunnerFixture, "--help"});
  expect_status(printed, exit_status::kPassed, "--help");
  expect_in(printed.out, "Usage: ", "--help");
  for (std::string_view option : {"--junit PATH", "--json PATH", "--fail-fast", "--max-fail N",
                                  "--partition K/N", "--no-tests WHAT"}) {
    expect_in(printed.out, "\n  " + std::string(option) + " ", "--help");
  }
}

// The run function of every test in the tables below.
runner::TestResult pass() {
  return {};
}
// Sorted by name; b::beta is ignored, which selection_cases uses.
constexpr std::array kTable{
    runner::TestCase{.name = "a::alpha", .run = pass},
    runner::TestCase{.name = "a::alphabet", .run = pass},
    runner::TestCase{.name = "b::beta", .run = pass, .ignored = true},
    runner::TestCase{.name = "b::gamma", .run = pass},
};
// Checked at compile time, so a table out of order does not build.
static_assert(runner::is_sorted_by_name(kTable));

// Lookup by bisection finds one of two equal names only, so a copied descriptor is refused, as
// is a table out of order.
constexpr std::array kCopied{
    runner::TestCase{.name = "a::alpha", .run = pass},
    runner::TestCase{.name = "a::alpha", .run = pass},
};
// Two equal names count as unsorted, so the order demanded is strictly increasing.
static_assert(!runner::is_sorted_by_name(kCopied));
constexpr std::array kUnordered{
    runner::TestCase{.name = "a::alphabet", .run = pass},
    runner::TestCase{.name = "a::alpha", .run = pass},
};
static_assert(!runner::is_sorted_by_name(kUnordered));

// Each row parses its arguments, selects from kTable, and compares the names with the expected
// ones in table order.
SELFTEST_TEST()
void selection_cases() {
  struct Case {
    std::string_view label;
    std::vector<std::string_view> args;
    std::vector<std::string_view> selected;
  };
  // Trace of "skip by substring": --skip alphab removes a::alphabet, and the filter "a" matches
  // the other three names, since each contains "a". Under --exact, --skip too needs the whole
  // name, so "alpha" removes nothing.
  const std::vector<Case> cases{
      {"no filter selects all", {}, {"a::alpha", "a::alphabet", "b::beta", "b::gamma"}},
      {"substring", {"alpha"}, {"a::alpha", "a::alphabet"}},
      {"any of several, in table order", {"gamma", "a::"}, {"a::alpha", "a::alphabet", "b::gamma"}},
      {"exact whole name only", {"--exact", "a::alpha"}, {"a::alpha"}},
      {"exact does not match a part", {"--exact", "alpha"}, {}},
      {"exact twice runs once, in table order",
       {"--exact", "b::gamma", "a::alpha", "b::gamma"},
       {"a::alpha", "b::gamma"}},
      {"exact finds the first and the last",
       {"--exact", "b::gamma", "a::alpha"},
       {"a::alpha", "b::gamma"}},
      {"exact past the end", {"--exact", "zzz"}, {}},
      {"skip by substring", {"--skip", "alphab", "a"}, {"a::alpha", "b::beta", "b::gamma"}},
      {"skip exact needs the whole name", {"--exact", "--skip", "alpha", "a::alpha"}, {"a::alpha"}},
      {"ignored only", {"--ignored"}, {"b::beta"}},
      {"ignored only, filtered away", {"--ignored", "alpha"}, {}},
  };
  for (const Case& c : cases) {
    const runner::Selection selection = runner::select_tests(kTable, parsed(c.args));
    std::vector<std::string_view> names;
    std::string shown;
    for (const runner::TestCase* test : selection.tests) {
      names.push_back(test->name);
      shown += std::string(test->name) + " ";
    }
    runner::check(names == c.selected, std::string(c.label) + ": selected " + shown);
    // Every test not selected counts as filtered out. An ignored test that is selected, like
    // b::beta without --ignored, does not count.
    runner::check(selection.filtered_out == kTable.size() - names.size(),
                  std::string(c.label) + ": wrong filtered-out count");
  }
}

/// The share (from 1) that each of `names` falls in with `split` into `count`, failing the test
/// unless each name is in exactly one share.
std::map<std::string_view, unsigned> shares_of(const std::vector<std::string_view>& names,
                                               runner::PartitionSplit split, unsigned count) {
  // The table owns the test cases, and `tests` points into it. Its pointers are taken only after
  // the table is filled, and the table is not changed afterwards.
  std::vector<runner::TestCase> table;
  table.reserve(names.size());
  for (const std::string_view name : names) {
    table.push_back(runner::TestCase{.name = name, .run = nullptr});
  }
  std::vector<const runner::TestCase*> tests;
  tests.reserve(table.size());
  for (const runner::TestCase& test : table) {
    tests.push_back(&test);
  }
  std::map<std::string_view, unsigned> share_of_name;
  // Shares are numbered from 1. emplace() fails when a name is already in an earlier share.
  for (unsigned index = 1; index <= count; ++index) {
    for (const runner::TestCase* test : runner::share_of(
             tests, runner::Partition{.index = index, .count = count, .split = split})) {
      runner::check(share_of_name.emplace(test->name, index).second,
                    std::string(test->name) + " is in two shares of " + std::to_string(count));
    }
  }
  // With no name in two shares, equal sizes mean every name is in exactly one share.
  runner::check(share_of_name.size() == names.size(),
                std::to_string(names.size() - share_of_name.size()) + " of " +
                    std::to_string(names.size()) + " tests are in no share of " +
                    std::to_string(count));
  return share_of_name;
}

SELFTEST_TEST()
void a_hash_share_keeps_its_tests_when_others_come_and_go() {
  // FNV-1a 64's published vectors, and a name with bytes above 127 (signed where char is).
  struct Vector {
    std::string_view text;
    std::uint64_t hash;
  };
  for (const Vector& vector :
       {Vector{"", 0xcbf29ce484222325u}, Vector{"a", 0xaf63dc4c8601ec8cu},
        Vector{"foobar", 0x85944171f73967e8u}, Vector{"\xc3\xa9", 0x0ac21707b7181e01u}}) {
    // name_hash must equal the published values exactly; a mismatch prints the hash it computed.
    runner::check(runner::name_hash(vector.text) == vector.hash,
                  "FNV-1a 64 of \"" + std::string(vector.text) + "\" is " +
                      std::to_string(runner::name_hash(vector.text)));
  }

  const std::vector<std::string_view> names{"checks::a",
                                            "checks::b",
                                            "checks::c",
                                            "checks::d",
                                            "shape::rows",
                                            "shape::inner",
                                            "shape::columns",
                                            "binding::empty",
                                            "binding::huge",
                                            "mlp::batch",
                                            "mlp::tokens",
                                            "mlp::hidden",
                                            "tests::randomized",
                                            "x",
                                            "y::z"};
  // One added that sorts first, moves every test of a count split; one removed from the middle.
  std::vector<std::string_view> added = names;
  // A name that sorts first shifts every position, which is why only the hash split is checked for
  // stability.
  added.insert(added.begin(), "aaa::sorts_first");
  std::vector<std::string_view> removed = names;
  // Removes the eighth name, "binding::empty".
  removed.erase(removed.begin() + 7);
  // For each count, every name in the changed list that was also in the original must stay in the
  // share it had.
  for (const unsigned count : {1u, 2u, 3u, 5u, 16u}) {
    const auto before = shares_of(names, runner::PartitionSplit::hash, count);
    for (const auto& changed : {added, removed}) {
      for (const auto& [name, share] : shares_of(changed, runner::PartitionSplit::hash, count)) {
        runner::check(!before.contains(name) || before.at(name) == share,
                      std::string(name) + " moved from share " +
                          std::to_string(before.contains(name) ? before.at(name) : 0) + " to " +
                          std::to_string(share) + " of " + std::to_string(count));
      }
    }
    // The count split is computed only for shares_of's own check that each name lands in exactly
    // one share.
    static_cast<void>(shares_of(names, runner::PartitionSplit::count, count));
  }
}

SELFTEST_TEST()
void bazels_variables_fill_in_what_the_options_leave_unsaid() {
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string_view label;
    std::vector<std::string_view> args;
    Variables variables;
    std::string_view expected;  ///< what the options and duties come to, or the error's start
  };
  // What a case comes to, in one line that a case's expectation is compared with.
  const auto described = [](const Options& o, const runner::HarnessDuties& d) {
    const auto text = [](const std::optional<std::string>& value) {
      return value ? *value : std::string("-");
    };
    std::string line = "partition=";
    // Shows the share from 1 and marks a hash split with "h"; "-" means no partition.
    line += o.partition
                ? std::to_string(o.partition->index) + "/" + std::to_string(o.partition->count) +
                      (o.partition->split == runner::PartitionSplit::hash ? "h" : "")
                : "-";
    line += " junit=" + text(o.junit_path) + " json=" + text(o.json_path) + " filters=";
    for (const std::string& filter : o.filters) {
      line += filter + ",";
    }
    return line + " status=" + text(d.shard_status_file) +
           " premature=" + text(d.premature_exit_file) + " tmp=" + text(d.temporary_directory);
  };
  // The full set of variables for shard 0 of 3.
  const Variables bazel{{"TEST_TOTAL_SHARDS", "3"},
                        {"TEST_SHARD_INDEX", "0"},
                        {"TEST_SHARD_STATUS_FILE", "/b/status"},
                        {"XML_OUTPUT_FILE", "/b/test.xml"},
                        {"TESTBRIDGE_TEST_ONLY", "binding"},
                        {"TEST_PREMATURE_EXIT_FILE", "/b/premature"},
                        {"TEST_TMPDIR", "/b/tmp"},
                        {"TEST_UNDECLARED_OUTPUTS_DIR", "/b/out"}};
  // Overlays `changes` onto the full set, so a row states only what it alters.
  const auto with = [&](const Variables& changes) {
    Variables all = bazel;
    for (const auto& [name, value] : changes) {
      all[name] = value;
    }
    return all;
  };
  // Trace of "every variable": shard index 0 of 3 becomes partition 1/3, XML_OUTPUT_FILE becomes
  // the JUnit path, TESTBRIDGE_TEST_ONLY becomes a filter, and the JSON report goes into the
  // outputs directory, named after the last part of "build/selftest".
  const std::vector<Case> cases{
      {"none", {}, {}, "partition=- junit=- json=- filters= status=- premature=- tmp=-"},
      {"every variable",
       {},
       bazel,
       "partition=1/3 junit=/b/test.xml json=/b/out/selftest.jsonl filters=binding, "
       "status=/b/status premature=/b/premature tmp=/b/tmp"},
      {"the last shard", {}, with({{"TEST_SHARD_INDEX", "2"}}), "partition=3/3 junit=/b/test.xml"},
      // The options win; a runner that shards as its --partition says does not touch the file.
      {"options given",
       {"--partition", "hash:2/2", "--junit", "r.xml", "--json", "r.jsonl", "shape"},
       bazel,
       "partition=2/2h junit=r.xml json=r.jsonl filters=shape, status=- premature=/b/premature"},
      {"a listing writes no report",
       {"--list"},
       bazel,
       "partition=1/3 junit=- json=- filters=binding, status=/b/status"},
      {"empty values are unset",
       {},
       {{"XML_OUTPUT_FILE", ""}, {"TEST_TOTAL_SHARDS", ""}, {"TEST_SHARD_INDEX", ""}},
       "partition=- junit=- json=-"},
      {"an index past the count",
       {},
       with({{"TEST_SHARD_INDEX", "3"}}),
       "invalid value '3' of TEST_SHARD_INDEX in the environment: expected a whole number from 0 "
       "to 2"},
      {"no shards",
       {},
       with({{"TEST_TOTAL_SHARDS", "0"}}),
       "invalid value '0' of TEST_TOTAL_SHARDS"},
      {"a count that is not a number",
       {},
       with({{"TEST_TOTAL_SHARDS", "3x"}}),
       "invalid value '3x' of TEST_TOTAL_SHARDS"},
      {"an index without a count",
       {},
       {{"TEST_SHARD_INDEX", "0"}},
       "TEST_SHARD_INDEX is set in the environment without TEST_TOTAL_SHARDS"},
  };
  for (const Case& row : cases) {
    Options options = parsed(row.args);
    const base::Result<runner::HarnessDuties> duties = runner::apply_test_environment(
        options, "build/selftest", [&](std::string_view name) -> std::optional<std::string> {
          const auto found = row.variables.find(name);
          return found == row.variables.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
        });
    // On an error, the error message is compared with the row's expectation instead.
    const std::string got =
        duties ? described(options, *duties) : std::string(duties.error().message());
    runner::check(got.starts_with(row.expected),
                  std::string(row.label) + ": " + got +
                      "\nexpected it to start with: " + std::string(row.expected));
  }
}

SELFTEST_TEST()
void listing_shows_the_self_tests_in_table_order() {
  // The three self-tests, one name per line, in table order.
  const ProcessResult names = run_process({kSelftest, "--list"});
  expect_status(names, exit_status::kPassed, "--list");
  runner::check(names.out == std::string(kBenchmarkTest) + "\n" + std::string(kBindingTest) + "\n" +
                                 std::string(kMlpTest) + "\n",
                "--list printed:\n" + names.out);

  // The filter "shapes" matches two of the three names.
  const ProcessResult filtered = run_process({kSelftest, "--list", "shapes"});
  runner::check(filtered.out == std::string(kBenchmarkTest) + "\n" + std::string(kMlpTest) + "\n",
                "--list shapes printed:\n" + filtered.out);
}

SELFTEST_TEST()
void filters_select_by_substring_and_exact_name() {
  // A substring matches one test, and the other two count as filtered out.
  const ProcessResult substring = run_process({kSelftest, "binding_values"});
  expect_status(substring, exit_status::kPassed, "a substring");
  expect_in(substring.out, kBindingTest, "a substring");
  expect_not_in(substring.out, kMlpTest, "a substring");
  expect_in(substring.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", "a substring");

  for (std::string_view name : {kBenchmarkTest, kBindingTest, kMlpTest}) {
    const ProcessResult exact = run_process({kSelftest, "--exact", std::string(name)});
    expect_status(exact, exit_status::kPassed, name);
    expect_in(exact.out, "ok       " + std::string(name), name);
    expect_in(exact.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", name);
  }

  // --exact with only part of a name selects nothing. --no-tests warn keeps the exit status at
  // passed.
  const ProcessResult part =
      run_process({kSelftest, "--no-tests", "warn", "--exact", "randomized"});
  expect_status(part, exit_status::kPassed, "--exact with a part of a name");
  expect_in(part.out, "0 passed, 0 failed, 0 ignored, 3 filtered out", "--exact with a part");
  // A filter that selects nothing says so in one line that names the filters, so that a
  // mistyped name is seen; it fails the run unless told otherwise, and a listing stays a listing.
  struct Empty {
    std::vector<std::string> args;
    int status;
    std::string_view filters;
  };
  // The filters are named as given, flags after them, and a filter holding a space is quoted.
  // Empty selections fail with the usage status unless warned about or listed.
  for (const Empty& c : std::vector<Empty>{
           {{"--exact", "randomized"}, exit_status::kUsage, "randomized --exact"},
           {{"no_such_test"}, exit_status::kUsage, "no_such_test"},
           {{"--no-tests", "fail", "no such"}, exit_status::kUsage, "'no such'"},
           {{"--no-tests", "warn", "no_such_test"}, exit_status::kPassed, "no_such_test"},
           {{"--list", "no_such_test"}, exit_status::kPassed, "no_such_test"}}) {
    const ProcessResult none = run_process(command(kSelftest, c.args));
    expect_status(none, c.status, c.args.back());
    runner::check(none.err == kSelftest + ": no test matches the filters given (" +
                                  std::string(c.filters) + "; see " + kSelftest + " --list)\n",
                  c.args.back() + ": an empty selection was not reported:\n" + none.err);
    // When a run fails for an empty selection, no test may have run.
    runner::check(c.status == exit_status::kPassed || none.out.empty(),
                  c.args.back() + ": ran:\n" + none.out);
  }
  // With --no-tests pass, an empty selection is silent.
  const ProcessResult quiet_none = run_process({kSelftest, "--no-tests", "pass", "no_such_test"});
  expect_status(quiet_none, exit_status::kPassed, "--no-tests pass");
  runner::check(quiet_none.err.empty(), "--no-tests pass said:\n" + quiet_none.err);
  const ProcessResult all = run_process({kSelftest, "--exact", std::string(kMlpTest)});
  runner::check(all.err.empty(), "a selection reported as empty:\n" + all.err);

  // A name given twice runs once. With one thread, the output order is the run order, which
  // follows the table even though mlp was named first.
  const ProcessResult twice =
      run_process({kSelftest, "--test-threads", "1", "--exact", std::string(kMlpTest),
                   std::string(kBindingTest), std::string(kMlpTest)});
  expect_in(twice.out, "2 passed, 0 failed, 0 ignored, 1 filtered out", "a name given twice");
  runner::check(twice.out.find(kBindingTest) < twice.out.find(kMlpTest),
                "exact names did not run in table order:\n" + twice.out);

  // Both skips remove one test each, leaving only the benchmark test.
  const ProcessResult skipped = run_process({kSelftest, "--skip", "mlp", "--skip", "binding"});
  expect_in(skipped.out, kBenchmarkTest, "--skip");
  expect_in(skipped.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", "--skip");
}

/// Without its signal watch the process executor would hear of no test's end and could end no test
/// on an interrupt: a run in process mode whose watch cannot be made (no descriptor is left for its
/// pipe) does not start, and says why; thread mode, which needs no watch, runs as ever.
SELFTEST_TEST()
void a_run_that_cannot_watch_for_signals_does_not_start() {
  // Descriptors below 4 only: the standard three, and one left free (for the dynamic loader's
  // files, which it closes again), where the watch's pipe needs two. What this process leaves
  // open at 3 is closed; what is open above stays, and takes no number below the limit.
  const auto with_few_descriptors = [](std::vector<std::string> args) {
    // The shell closes descriptor 3, limits descriptors to 4, and replaces itself with the
    // program. "$0" is kSelftest and "$@" is the options.
    std::vector<std::string> argv{"/bin/sh", "-c", R"(exec 3>&- && ulimit -n 4 && exec "$0" "$@")",
                                  kSelftest};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  };
  // In process mode, the run must refuse with the usage status and start no test.
  const ProcessResult refused = with_few_descriptors({"--isolation", "process"});
  expect_status(refused, exit_status::kUsage, "process mode");
  expect_in(refused.err, "cannot run tests in processes: cannot make a pipe to watch for signals",
            "process mode");
  expect_not_in(refused.out, "running", "process mode");
#if !defined(SELFTEST_ADDRESS_SANITIZER) && !defined(SELFTEST_THREAD_SANITIZER)
  // A sanitizer's runtime needs descriptors of its own for its checks (a pipe to probe memory).
  const ProcessResult threads = with_few_descriptors({"--isolation", "thread"});
  // Thread mode needs no watch and must run all three tests as usual.
  expect_status(threads, exit_status::kPassed, "thread mode");
  expect_in(threads.out, "3 passed, 0 failed", "thread mode");
#endif
}

SELFTEST_TEST()
void bad_command_lines_exit_2_and_run_nothing() {
  // An argument list and a fragment its one-line complaint must contain.
  struct Case {
    std::vector<std::string> args;
    std::string_view complaint;
  };
  // Cover unknown names, missing values, values that look like options, out-of-range numbers,
  // repeated options, conflicting options, malformed partitions, and report paths that cannot be
  // written.
  const std::array cases{
      Case{{"--bogus"}, "unknown option '--bogus'"},
      Case{{"-x"}, "unknown option '-x'"},
      Case{{"--exac"}, "unknown option '--exac'"},
      Case{{"--test-threads"}, "option '--test-threads' needs a value (N)"},
      Case{{"--skip"}, "option '--skip' needs a value (TEXT)"},
      Case{{"--skip", "--exact", "passes"},
           "option '--skip' needs a value (TEXT), but got the option '--exact' (for a value that "
           "looks like an option, write --skip=--exact)"},
      Case{{"--max-fail", "-q"}, "option '--max-fail' needs a value (N), but got the option '-q'"},
      Case{{"--test-threads", "0"}, "invalid value '0' for --test-threads"},
      Case{{"--test-threads", "x"}, "invalid value 'x' for --test-threads"},
      Case{{"--test-threads", "-1"}, "invalid value '-1' for --test-threads"},
      Case{{"--test-threads", "2x"}, "invalid value '2x' for --test-threads"},
      Case{{"--test-threads", "1025"}, "invalid value '1025' for --test-threads"},
      Case{{"--test-threads", "99999999999999999999"}, "invalid value '99999999999999999999'"},
      Case{{"--test-threads="}, "invalid value '' for --test-threads"},
      Case{{"--format", "xml"},
           "invalid value 'xml' for --format: expected one of pretty, terse, json, junit"},
      Case{{"--color", "sometimes"}, "invalid value 'sometimes' for --color"},
      Case{{"--list=yes"}, "option '--list' takes no value, but got 'yes'"},
      Case{{"--exact=1", "passes"}, "option '--exact' takes no value"},
      Case{{"--list", "--list"}, "option '--list' given more than once"},
      Case{{"--format", "json", "--format", "junit"}, "option '--format' given more than once"},
      Case{{"--test-threads", "1", "--test-threads", "2"}, "'--test-threads' given more than once"},
      Case{{"--format", "json", "-q"}, "option '-q' cannot be combined with '--format'"},
      Case{{"--ignored", "--include-ignored"},
           "option '--include-ignored' cannot be combined with '--ignored'"},
      Case{{"--isolation", "fork"},
           "invalid value 'fork' for --isolation: expected one of process, thread"},
      Case{{"--isolation"}, "option '--isolation' needs a value (MODE)"},
      Case{{"--timeout", "0"}, "invalid value '0' for --timeout: expected a whole number from 1"},
      Case{{"--timeout", "1.5"}, "invalid value '1.5' for --timeout"},
      Case{{"--timeout", "604801"}, "invalid value '604801' for --timeout"},
      Case{{"--timeout", "5", "--isolation", "thread"},
           "option '--timeout' needs --isolation process"},
      Case{{"--max-fail", "0"}, "invalid value '0' for --max-fail: expected a whole number from 1"},
      Case{{"--max-fail", "x"}, "invalid value 'x' for --max-fail"},
      Case{{"--fail-fast", "--max-fail", "2"},
           "option '--max-fail' cannot be combined with '--fail-fast'"},
      Case{{"--fail-fast", "--fail-fast"}, "option '--fail-fast' given more than once"},
      Case{{"--partition", "0/3"}, "invalid value '0/3' for --partition: expected K/N"},
      Case{{"--partition", "4/3"}, "invalid value '4/3' for --partition: K must be from 1 to N"},
      Case{{"--partition", "1/0"}, "invalid value '1/0' for --partition"},
      Case{{"--partition", "3"}, "invalid value '3' for --partition: expected K/N"},
      Case{{"--partition", "1/2x"}, "invalid value '1/2x' for --partition"},
      Case{{"--partition", "1/2", "--partition", "2/2"}, "'--partition' given more than once"},
      Case{{"--partition", "hash:3/2"}, "invalid value 'hash:3/2' for --partition: K must be"},
      Case{{"--partition", "hash:0/2"}, "invalid value 'hash:0/2' for --partition: expected"},
      Case{{"--partition", "hash:2"}, "invalid value 'hash:2' for --partition: expected K/N"},
      Case{{"--partition", "hash1/2"}, "invalid value 'hash1/2' for --partition"},
      Case{{"--partition", "HASH:1/2"}, "invalid value 'HASH:1/2' for --partition"},
      Case{{"--no-tests", "maybe"},
           "invalid value 'maybe' for --no-tests: expected one of pass, warn, fail"},
      Case{{"--junit"}, "option '--junit' needs a value (PATH)"},
      Case{{"--junit="}, "option '--junit' needs a file name"},
      Case{{"--junit", "/nonexistent/reports/junit.xml"},
           "cannot write the report file '/nonexistent/reports/junit.xml': No such file"},
      Case{{"--json", "/"}, "cannot write the report file '/': it is a directory"},
      Case{{"--json", "a.jsonl", "--json", "b.jsonl"}, "option '--json' given more than once"},
      Case{{"--junit", "r", "--json", "r"},
           "options --junit 'r' and --json 'r' name the same file"},
      Case{{"--list", "--junit", "r.xml"}, "option '--junit' cannot be combined with '--list'"},
  };
  for (const Case& c : cases) {
    // Every bad command line must exit with the usage status and print nothing on standard output.
    const ProcessResult result = run_process(command(kRunnerFixture, c.args));
    const std::string label = c.args.front();
    expect_status(result, exit_status::kUsage, label);
    runner::check(result.out.empty(), label + ": something ran:\n" + result.out);
    // Exactly one newline, at the end: the complaint is one line.
    runner::check(std::ranges::count(result.err, '\n') == 1 && result.err.ends_with("\n"),
                  label + ": not one line on stderr:\n" + result.err);
    expect_in(result.err, c.complaint, label);
    // The complaint ends by pointing to --help.
    expect_in(result.err, "--help)", label);
  }
}

SELFTEST_TEST()
void ci_options_select_run_or_refuse() {
  // The fixture's tests less the rendezvous pair, in table order: awkward_output (fails),
  // expected_failure (passes), fails, ignored, passes, returns_error, throws, unexpected_pass.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out;  ///< in standard output
    std::string_view err;  ///< standard error, whole
  };
  // Skips the rendezvous pair and uses one thread, so tests run in table order and the counts are
  // fixed.
  const std::vector<std::string> kFour{"--skip", "rendezvous", "--test-threads", "1"};
  const auto with_four = [&](std::vector<std::string> args) {
    args.insert(args.end(), kFour.begin(), kFour.end());
    return args;
  };
  // --max-fail 2 stops after `fails`, the second failure, leaving 4 not run. For the count split
  // over 8 tests, the expected counts fit tests dealt in turn: share 1 holds the first, fourth and
  // seventh (awkward_output, ignored, throws), giving 0 passed, 2 failed, 1 ignored.
  const std::array cases{
      Case{with_four({"--fail-fast"}), exit_status::kFailed,
           "0 passed, 1 failed, 1 ignored, 6 not run, 2 filtered out", ""},
      Case{with_four({"--max-fail", "2"}), exit_status::kFailed,
           "1 passed, 2 failed, 1 ignored, 4 not run, 2 filtered out", ""},
      Case{with_four({"--max-fail", "5"}), exit_status::kFailed,
           "the run started no test after 5 failures (--max-fail 5)\n\nresult: 2 passed, 5 failed, "
           "1 ignored, 0 not run, 2 filtered out",
           ""},
      Case{with_four({"--max-fail", "6"}), exit_status::kFailed,
           "--exact fixture::unexpected_pass\n\nresult: 2 passed, 5 failed, 1 ignored, 0 not run",
           ""},
      Case{{"--fail-fast", "passes"},
           exit_status::kPassed,
           "1 passed, 0 failed, 0 ignored, 0 not run, 9 filtered out",
           ""},
      Case{with_four({"--fail-fast", "--include-ignored", "passes", "ignored"}),
           exit_status::kPassed, "2 passed, 0 failed, 0 ignored, 0 not run, 8 filtered out", ""},
      Case{with_four({"--partition", "1/3"}), exit_status::kFailed,
           "0 passed, 2 failed, 1 ignored, 7 filtered out", ""},
      Case{with_four({"--partition", "2/3"}), exit_status::kFailed,
           "2 passed, 1 failed, 0 ignored, 7 filtered out", ""},
      Case{{"--partition", "3/3", "--exact", "fixture::passes"},
           exit_status::kPassed,
           "0 passed, 0 failed, 0 ignored, 10 filtered out",
           ""},
      Case{{"--partition", "1/2", "--exact", "fixture::passes", "--no-tests", "fail"},
           exit_status::kPassed,
           " s  ok       fixture::passes\n",
           ""},
      Case{{"--partition", "1/2", "no_such_test"},
           exit_status::kUsage,
           "",
           "no test matches the filters given (no_such_test; see"},
      Case{{"--ignored", "--skip", "ignored"},
           exit_status::kUsage,
           "",
           "no test matches the filters given (--skip ignored --ignored; see"},
  };
  // Every case must hold in every isolation mode.
  for (std::string_view mode : kIsolationModes) {
    for (const Case& c : cases) {
      std::string label = std::string(mode);
      for (const std::string& arg : c.args) {
        label += " " + arg;
      }
      const ProcessResult result = run_process(command(kRunnerFixture, in_mode(mode, c.args)));
      expect_status(result, c.status, label);
      expect_in(result.out, c.out, label);
      // A case that expects nothing on standard error needs it empty. Otherwise the run must have
      // refused, with nothing on standard output.
      if (c.err.empty()) {
        runner::check(result.err.empty(), label + ": stderr:\n" + result.err);
      } else {
        expect_in(result.err, c.err, label);
        runner::check(result.out.empty(), label + ": ran:\n" + result.out);
      }
    }
  }
  // Of two hash shares of one test, one holds it and the other is empty: a run that passes with
  // a JUnit report of no test case.
  std::string reads;
  // Which share holds the test depends on its hash, so the two reads are accepted in either order.
  for (const std::string_view share : {"hash:1/2", "hash:2/2"}) {
    const ProcessResult result = run_process({kRunnerFixture, "--partition", std::string(share),
                                              "--exact", "fixture::passes", "--format", "junit"});
    expect_status(result, exit_status::kPassed, share);
    reads += read_report("junit", result.out).text();
  }
  runner::check(reads == "tests 0\npassed=0 failed=0 ignored=0\ntests 1\nfixture::passes passed\n"
                         "passed=1 failed=0 ignored=0\n" ||
                    reads ==
                        "tests 1\nfixture::passes passed\npassed=1 failed=0 ignored=0\n"
                        "tests 0\npassed=0 failed=0 ignored=0\n",
                "two hash shares of one test read as:\n" + reads);
}

/// The names that `args` --list prints, one a line, in order.
std::vector<std::string> listed(std::vector<std::string> args) {
  // The fixture lists one name per line; the loop splits standard output on newlines.
  args.insert(args.begin(), "--list");
  const ProcessResult result = run_process(command(kRunnerFixture, args));
  expect_status(result, exit_status::kPassed, "--list");
  std::vector<std::string> names;
  for (std::size_t at = 0; at < result.out.size();) {
    const std::size_t end = result.out.find('\n', at);
    names.push_back(result.out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

SELFTEST_TEST()
void shares_hold_every_selected_test_exactly_once() {
  // For each set of filters, each split and each count, the shares together must hold the listed
  // selection exactly once.
  for (const std::vector<std::string>& filters : std::vector<std::vector<std::string>>{
           {},
           {"--skip", "rendezvous"},
           {"--exact", "fixture::throws", "fixture::passes", "fixture::fails"},
           {"--ignored"},
           {"--include-ignored", "fixture::"}}) {
    const std::vector<std::string> selected = listed(filters);
    for (const std::string_view split : {"", "hash:"}) {
      for (unsigned count : {1u, 2u, 3u, 4u, 11u}) {
        std::vector<std::string> joined;
        for (unsigned index = 1; index <= count; ++index) {
          std::vector<std::string> args = filters;
          args.insert(args.end(), {"--partition", std::string(split) + std::to_string(index) + "/" +
                                                      std::to_string(count)});
          const std::vector<std::string> share = listed(args);
          const std::string label = args.back() + " of " + std::to_string(selected.size());
          // Only the count split promises sizes: a hash puts tests where their names fall.
          runner::check(
              !split.empty() || share.size() == selected.size() / count +
                                                    (index <= selected.size() % count ? 1u : 0u),
              label + ": a share of " + std::to_string(share.size()));
          // The table is sorted by name, so table order is name order.
          runner::check(std::ranges::is_sorted(share), label + ": not in table order");
          joined.insert(joined.end(), share.begin(), share.end());
        }
        // After sorting, a duplicate would make `joined` longer and a missing test shorter, so
        // equality means exactly once.
        std::ranges::sort(joined);
        runner::check(joined == selected, std::string(split) + std::to_string(count) +
                                              " shares do not hold the selection exactly once");
      }
    }
  }
}

/// The tests that a report, as read_report() prints it, names, in its order.
std::vector<std::string> tests_read(std::string_view read) {
  // Keeps lines with exactly one space that do not start with "tests ", and takes the part before
  // the space. For example, "fixture::passes passed" gives fixture::passes.
  std::vector<std::string> names;
  for (std::size_t at = 0; at < read.size();) {
    // std::min turns npos into the end, so a last line without a newline still ends the loop.
    const std::size_t end = std::min(read.find('\n', at), read.size());
    const std::string_view line = read.substr(at, end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && !line.starts_with("tests ") &&
        std::ranges::count(line, ' ') == 1) {
      names.emplace_back(line.substr(0, space));
    }
    at = end + 1;
  }
  return names;
}

/// What `bazel test` sets for the shard `index` (from 0) of `count`, each file in `dir`.
std::vector<std::string> bazel_shard_environment(const ScratchFolder& dir, unsigned index,
                                                 unsigned count) {
  // The shard index counts from 0. The temporary and outputs directories are created before the
  // run.
  const std::string shard = std::to_string(index);
  for (const std::string& directory : {dir.file("tmp"), dir.file("outputs-" + shard)}) {
    std::filesystem::create_directories(directory);
  }
  return {"TEST_TOTAL_SHARDS=" + std::to_string(count),
          "TEST_SHARD_INDEX=" + shard,
          "TEST_SHARD_STATUS_FILE=" + dir.file("shard-status"),
          "XML_OUTPUT_FILE=" + dir.file("test-" + shard + ".xml"),
          "TEST_PREMATURE_EXIT_FILE=" + dir.file("premature-exit"),
          "TEST_TMPDIR=" + dir.file("tmp"),
          "TEST_UNDECLARED_OUTPUTS_DIR=" + dir.file("outputs-" + shard)};
}

SELFTEST_TEST()
void a_tests_process_starts_without_the_harness_variables() {
  // A test that starts a runner of its own (as this project's checks do) must not take the outer
  // run's shard, report file or premature exit file for its own: the runner's alone. TEST_TMPDIR
  // stays, for the test's own files.
  const ScratchFolder dir;
  // The fixture's test prints which harness variables its own process sees.
  const ProcessResult result =
      run_process({kSignalFixture, "--exact", "sig::says_which_harness_variables_it_sees"},
                  {.environment = bazel_shard_environment(dir, 0, 1)});
  expect_status(result, exit_status::kPassed, "under Bazel's variables");
  // Of the full shard set, only TEST_TMPDIR reaches the test.
  expect_in(result.err, "harness variables seen: TEST_TMPDIR\n", "under Bazel's variables");
  // Without them, a test's environment is the program's as it was.
  const ProcessResult plain =
      run_process({kSignalFixture, "--exact", "sig::says_which_harness_variables_it_sees"},
                  {.environment = {}});
  // With no variables set, the test sees none.
  expect_in(plain.err, "harness variables seen:\n", "without Bazel's variables");
}

SELFTEST_TEST()
void under_bazels_test_protocol_each_shard_runs_its_share() {
  // The rendezvous pair passes only side by side, which shards do not promise.
  const std::vector<std::string> skip{"--skip", "rendezvous"};
  // The names each shard's tests must add up to.
  const std::vector<std::string> selected = listed(skip);
  const ScratchFolder dir;
  std::vector<std::string> joined;
  // Three separate runs, each given its own 0-based index.
  for (unsigned index = 0; index < 3; ++index) {
    const std::string label = "shard " + std::to_string(index) + " of 3";
    std::vector<std::string> args{kRunnerFixture};
    args.insert(args.end(), skip.begin(), skip.end());
    const ProcessResult result =
        run_process(args, {.environment = bazel_shard_environment(dir, index, 3)});
    // The fixture holds failing tests, so passed and failed are both orderly ends; anything else
    // prints its standard error.
    runner::check(result.status == exit_status::kPassed || result.status == exit_status::kFailed,
                  label + ": exit status " + std::to_string(result.status) + "\n" + result.err);
    // An orderly end removes the premature exit file.
    runner::check(!std::filesystem::exists(dir.file("premature-exit")),
                  label + ": the premature exit file outlived an orderly end");
    // XML_OUTPUT_FILE holds the JUnit report, the undeclared outputs the JSON Lines one: the
    // same tests and causes, read alike (the outputs differ in how each carries a bell).
    const auto without_outputs = [](const std::string& read) {
      std::string kept;
      for (std::size_t at = 0; at < read.size();) {
        const std::size_t end = std::min(read.find('\n', at), read.size());
        const std::string_view line = std::string_view(read).substr(at, end - at);
        if (line.find(" output \"") == std::string_view::npos) {
          kept += std::string(line) + "\n";
        }
        at = end + 1;
      }
      return kept;
    };
    const std::string junit = without_outputs(
        read_report("junit", read_file(dir.file("test-" + std::to_string(index) + ".xml"))).text());
    const std::string json =
        without_outputs(read_report("json", read_file(dir.file("outputs-" + std::to_string(index) +
                                                               "/runner_fixture.jsonl")))
                            .text());
    // Apart from output lines, both reports must read the same.
    runner::check(junit == json, label + ": the JUnit report read as:\n" + junit +
                                     "and the JSON Lines one as:\n" + json);
    // Each shard must have run at least one test.
    const std::vector<std::string> share = tests_read(junit);
    runner::check(!share.empty(), label + ": no test ran:\n" + junit);
    joined.insert(joined.end(), share.begin(), share.end());
  }
  // A runner sharding from the variables touches the status file.
  runner::check(std::filesystem::exists(dir.file("shard-status")),
                "the shard status file was not touched");
  std::ranges::sort(joined);
  runner::check(joined == selected, "the three shards do not hold the selection exactly once");

  // Bazel's timeout sends SIGTERM: the XML is whole, and the run did not end in order.
  const ScratchFolder stopped;
  // When the cue appears, the hanging test has started, and the whole run gets SIGTERM. The runner
  // must still write its JUnit report, mark crash::hangs as interrupted, and end by that signal.
  const ProcessResult result =
      run_process({kCrashFixture, "--nocapture", "--test-threads=1", "--exact", "crash::aborts",
                   "crash::hangs", "crash::passes"},
                  {.environment = bazel_shard_environment(stopped, 0, 1),
                   .own_group = true,
                   .cue = "hanging in process ",
                   .drive = [](int pid, std::string_view) { kill(pid, SIGTERM); }});
  expect_status(result, exit_status::killed_by(SIGTERM), "SIGTERM under Bazel");
  expect_in(read_report("junit", read_file(stopped.file("test-0.xml"))).text(),
            "crash::hangs failure interrupt \"test killed: the run was stopped by signal SIGTERM",
            "SIGTERM under Bazel");
  // A run ended by a signal leaves the premature exit file in place.
  runner::check(std::filesystem::exists(stopped.file("premature-exit")),
                "a run ended by SIGTERM removed the premature exit file");
}

// The test table, built at compile time from the generated entries.
constexpr auto kChecks = runner::sorted_tests({
#include "checks/command_line_checks_table.inc"
});

}  // namespace
}  // namespace checks

// The runner's result is the process's exit status.
int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
