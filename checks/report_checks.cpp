// The project's own end-to-end tests of the runner: the self-test program and a fixture program
// are run as processes, and their exit status, report and standard error are checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/process.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

const std::string kSelftest = SELFTEST_PROGRAM;
const std::string kFixture = FIXTURE_PROGRAM;
const std::string kCrashFixture = CRASH_FIXTURE_PROGRAM;
const std::string kSignalFixture = SIGNAL_FIXTURE_PROGRAM;

constexpr std::string_view kBenchmarkTest =
    "tests::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity";
constexpr std::string_view kBindingTest =
    "tests::randomized_binding_values_follow_logical_slice_order";
constexpr std::string_view kMlpTest =
    "tests::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions";

ProcessResult run(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return run_process(args);
}

/// Tests that finish normally are reported alike in both isolation modes.
constexpr std::array<std::string_view, 2> kIsolationModes{"process", "thread"};

/// `args` run with --isolation `mode`.
std::vector<std::string> in_mode(std::string_view mode, std::vector<std::string> args) {
  args.insert(args.begin(), {"--isolation", std::string(mode)});
  return args;
}

/// `text` with the line numbers after "runner_fixture.cpp:" replaced by N, so that checks do not
/// depend on where the fixture's checks stand.
std::string without_line_numbers(std::string_view text) {
  constexpr std::string_view kFile = "runner_fixture.cpp:";
  std::string out;
  for (std::size_t at = text.find(kFile); at != std::string_view::npos; at = text.find(kFile)) {
    out += text.substr(0, at + kFile.size());
    out += 'N';
    text.remove_prefix(
        std::min(text.size(), text.find_first_not_of("0123456789", at + kFile.size())));
  }
  out += text;
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

/// Stops the test unless `result` ended with `status`, showing what the process printed.
void expect_status(const ProcessResult& result, int status, std::string_view label) {
  if (result.status != status) {
    runner::fail(std::string(label) + ": exit status " + std::to_string(result.status) +
                 ", expected " + std::to_string(status) + "\nstdout:\n" + result.out + "stderr:\n" +
                 result.err);
  }
}

void expect_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(contains(text, part), std::string(label) + ": '" + std::string(part) +
                                          "' is missing from:\n" + std::string(text));
}

void expect_not_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(!contains(text, part), std::string(label) + ": '" + std::string(part) +
                                           "' should not be in:\n" + std::string(text));
}

SELFTEST_TEST()
void listing_shows_the_self_tests_in_table_order() {
  const ProcessResult names = run(kSelftest, {"--list"});
  expect_status(names, 0, "--list");
  runner::check(names.out == std::string(kBenchmarkTest) + "\n" + std::string(kBindingTest) + "\n" +
                                 std::string(kMlpTest) + "\n",
                "--list printed:\n" + names.out);

  const ProcessResult filtered = run(kSelftest, {"--list", "shapes"});
  runner::check(filtered.out == std::string(kBenchmarkTest) + "\n" + std::string(kMlpTest) + "\n",
                "--list shapes printed:\n" + filtered.out);
}

SELFTEST_TEST()
void filters_select_by_substring_and_exact_name() {
  const ProcessResult substring = run(kSelftest, {"binding_values"});
  expect_status(substring, 0, "a substring");
  expect_in(substring.out, kBindingTest, "a substring");
  expect_not_in(substring.out, kMlpTest, "a substring");
  expect_in(substring.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", "a substring");

  for (std::string_view name : {kBenchmarkTest, kBindingTest, kMlpTest}) {
    const ProcessResult exact = run(kSelftest, {"--exact", std::string(name)});
    expect_status(exact, 0, name);
    expect_in(exact.out, "ok       " + std::string(name), name);
    expect_in(exact.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", name);
  }

  const ProcessResult part = run(kSelftest, {"--no-tests", "warn", "--exact", "randomized"});
  expect_status(part, 0, "--exact with a part of a name");
  expect_in(part.out, "0 passed, 0 failed, 0 ignored, 3 filtered out", "--exact with a part");
  // A filter that selects nothing says so in one line that names the filters, so that a
  // mistyped name is seen; it fails the run unless told otherwise, and a listing stays a listing.
  struct Empty {
    std::vector<std::string> args;
    int status;
    std::string_view filters;
  };
  for (const Empty& c :
       std::vector<Empty>{{{"--exact", "randomized"}, 2, "randomized --exact"},
                          {{"no_such_test"}, 2, "no_such_test"},
                          {{"--no-tests", "fail", "no such"}, 2, "'no such'"},
                          {{"--no-tests", "warn", "no_such_test"}, 0, "no_such_test"},
                          {{"--list", "no_such_test"}, 0, "no_such_test"}}) {
    const ProcessResult none = run(kSelftest, c.args);
    expect_status(none, c.status, c.args.back());
    runner::check(none.err == kSelftest + ": no test matches the filters given (" +
                                  std::string(c.filters) + "; see " + kSelftest + " --list)\n",
                  c.args.back() + ": an empty selection was not reported:\n" + none.err);
    runner::check(c.status == 0 || none.out.empty(), c.args.back() + ": ran:\n" + none.out);
  }
  const ProcessResult quiet_none = run(kSelftest, {"--no-tests", "pass", "no_such_test"});
  expect_status(quiet_none, 0, "--no-tests pass");
  runner::check(quiet_none.err.empty(), "--no-tests pass said:\n" + quiet_none.err);
  const ProcessResult all = run(kSelftest, {"--exact", std::string(kMlpTest)});
  runner::check(all.err.empty(), "a selection reported as empty:\n" + all.err);

  const ProcessResult twice =
      run(kSelftest, {"--test-threads", "1", "--exact", std::string(kMlpTest),
                      std::string(kBindingTest), std::string(kMlpTest)});
  expect_in(twice.out, "2 passed, 0 failed, 0 ignored, 1 filtered out", "a name given twice");
  runner::check(twice.out.find(kBindingTest) < twice.out.find(kMlpTest),
                "exact names did not run in table order:\n" + twice.out);

  const ProcessResult skipped = run(kSelftest, {"--skip", "mlp", "--skip", "binding"});
  expect_in(skipped.out, kBenchmarkTest, "--skip");
  expect_in(skipped.out, "1 passed, 0 failed, 0 ignored, 2 filtered out", "--skip");
}

SELFTEST_TEST()
void exit_status_follows_the_outcomes() {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view summary;
  };
  const std::array cases{
      Case{{"--exact", "fixture::passes"}, 0, "1 passed, 0 failed, 0 ignored"},
      Case{{"--exact", "fixture::fails"}, 1, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::returns_error"}, 1, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::throws"}, 1, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::expected_failure"}, 0, "1 passed, 0 failed, 0 ignored"},
      Case{{"--exact", "fixture::unexpected_pass"}, 1, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::ignored"}, 0, "0 passed, 0 failed, 1 ignored"},
      Case{{"--ignored"}, 0, "1 passed, 0 failed, 0 ignored, 9 filtered out"},
      Case{{"--include-ignored", "ignored"}, 0, "1 passed, 0 failed, 0 ignored"},
      Case{{"--no-tests", "warn", "nothing matches this"},
           0,
           "0 passed, 0 failed, 0 ignored, 10 filtered out"},
      Case{{"passes", "fails"}, 1, "1 passed, 1 failed, 0 ignored"},
  };
  for (std::string_view mode : kIsolationModes) {
    for (const Case& c : cases) {
      const std::string label = std::string(mode) + " " + c.args.back();
      const ProcessResult result = run(kFixture, in_mode(mode, c.args));
      expect_status(result, c.status, label);
      expect_in(result.out, c.summary, label);
    }
  }
}

SELFTEST_TEST()
void output_is_shown_for_failed_tests_only() {
  for (std::string_view mode : kIsolationModes) {
    const std::string label = std::string(mode) + ": ";
    const ProcessResult result =
        run(kFixture, in_mode(mode, {"--test-threads", "1", "passes", "fails", "returns_error",
                                     "throws", "unexpected_pass"}));
    expect_status(result, 1, label + "captured run");
    runner::check(result.err.empty(), label + "captured output reached stderr:\n" + result.err);
    expect_in(without_line_numbers(result.out),
              "fixture::fails failed:\n    runner_fixture.cpp:N: fixture check failed\n"
              "  run it alone: " +
                  kFixture + " --exact fixture::fails\n",
              label + "captured run");
    expect_in(result.out, "fixture::returns_error failed:\n    Error: tile 3 is offline\n",
              label + "captured run");
    expect_in(result.out, "fixture::throws failed:\n    test stopped by an exception: boom\n",
              label + "captured run");
    expect_in(result.out,
              "fixture::unexpected_pass failed:\n    passing test output\n"
              "    test passed, but it is marked as expected to fail\n",
              label + "captured run");
    expect_not_in(result.out, "fixture::passes passed", label + "captured run");

    const ProcessResult shown =
        run(kFixture, in_mode(mode, {"--show-output", "--exact", "fixture::passes"}));
    expect_in(shown.out, "fixture::passes passed and wrote:\n    passing test output\n",
              label + "--show-output");

    const ProcessResult direct =
        run(kFixture, in_mode(mode, {"--nocapture", "--exact", "fixture::passes", "fixture::fails",
                                     "fixture::returns_error"}));
    expect_status(direct, 1, label + "--nocapture");
    for (std::string_view line :
         {"passing test output\n", "fixture check failed\n", "Error: tile 3 is offline\n"}) {
      expect_in(direct.err, line, label + "--nocapture");
    }
    expect_not_in(direct.out, "fixture check failed", label + "--nocapture");
    expect_not_in(direct.out, "passing test output", label + "--nocapture");
  }
}

SELFTEST_TEST()
void several_workers_run_tests_side_by_side() {
  for (std::string_view mode : kIsolationModes) {
    const std::string label(mode);
    // Each rendezvous test passes only while the other runs at the same time.
    const ProcessResult pair = run(kFixture, in_mode(mode, {"--test-threads", "2", "rendezvous"}));
    expect_status(pair, 0, label + ": two at a time");
    expect_in(pair.out, "2 passed, 0 failed, 0 ignored, 8 filtered out", label + ": two at a time");

    const ProcessResult all = run(kFixture, in_mode(mode, {"--test-threads", "4"}));
    expect_status(all, 1, label + ": four at a time");
    expect_in(all.out,
              mode == "thread" ? "running 10 tests on 4 threads\n"
                               : "running 10 tests, each in a process of its own, 4 at a time\n",
              label + ": four at a time");
    expect_in(all.out, "4 passed, 5 failed, 1 ignored, 0 filtered out", label + ": four at a time");
    std::vector<std::size_t> name_columns;  // where each test's name stands in its line
    for (std::string_view name :
         {"fixture::awkward_output", "fixture::expected_failure", "fixture::fails",
          "fixture::ignored", "fixture::passes", "fixture::rendezvous_1", "fixture::rendezvous_2",
          "fixture::returns_error", "fixture::throws", "fixture::unexpected_pass"}) {
      std::size_t lines = 0;
      for (std::string_view word : {"ok     ", "FAILED ", "ignored"}) {
        const std::string line = "  " + std::string(word) + "  " + std::string(name);
        for (std::size_t at = all.out.find(line); at != std::string::npos;
             at = all.out.find(line, at + 1)) {
          const char next = all.out[at + line.size()];
          if (next == '\n' || next == ' ') {
            ++lines;
            name_columns.push_back(at + line.size() - name.size() - all.out.rfind('\n', at) - 1);
          }
        }
      }
      runner::check(lines == 1, label + ": " + std::string(name) +
                                    " was not reported exactly once:\n" + all.out);
    }
    // Times of any width, and none for an ignored test, leave the names lined up.
    runner::check(
        std::ranges::count(name_columns, name_columns.front()) == std::ssize(name_columns),
        label + ": the names do not line up:\n" + all.out);
    const ProcessResult self = run(kSelftest, in_mode(mode, {"--test-threads", "3"}));
    expect_status(self, 0, label + ": the self-test three at a time");
    expect_in(self.out, "3 passed, 0 failed, 0 ignored, 0 filtered out",
              label + ": three at a time");
  }
}

SELFTEST_TEST()
void bad_command_lines_exit_2_and_run_nothing() {
  struct Case {
    std::vector<std::string> args;
    std::string_view complaint;
  };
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
    const ProcessResult result = run(kFixture, c.args);
    const std::string label = c.args.front();
    expect_status(result, 2, label);
    runner::check(result.out.empty(), label + ": something ran:\n" + result.out);
    runner::check(std::ranges::count(result.err, '\n') == 1 && result.err.ends_with("\n"),
                  label + ": not one line on stderr:\n" + result.err);
    expect_in(result.err, c.complaint, label);
    expect_in(result.err, "--help)", label);
  }
  const ProcessResult help = run(kFixture, {"--help"});
  expect_status(help, 0, "--help");
  expect_in(help.out, "Usage: ", "--help");
  for (std::string_view option : {"--junit PATH", "--json PATH", "--fail-fast", "--max-fail N",
                                  "--partition K/N", "--no-tests WHAT"}) {
    expect_in(help.out, "\n  " + std::string(option) + " ", "--help");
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
  const std::vector<std::string> kFour{"--skip", "rendezvous", "--test-threads", "1"};
  const auto with_four = [&](std::vector<std::string> args) {
    args.insert(args.end(), kFour.begin(), kFour.end());
    return args;
  };
  const std::array cases{
      Case{with_four({"--fail-fast"}), 1,
           "0 passed, 1 failed, 1 ignored, 6 not run, 2 filtered out", ""},
      Case{with_four({"--max-fail", "2"}), 1,
           "1 passed, 2 failed, 1 ignored, 4 not run, 2 filtered out", ""},
      Case{with_four({"--max-fail", "5"}), 1,
           "the run started no test after 5 failures (--max-fail 5)\n\nresult: 2 passed, 5 failed, "
           "1 ignored, 0 not run, 2 filtered out",
           ""},
      Case{with_four({"--max-fail", "6"}), 1,
           "--exact fixture::unexpected_pass\n\nresult: 2 passed, 5 failed, 1 ignored, 0 not run",
           ""},
      Case{{"--fail-fast", "passes"},
           0,
           "1 passed, 0 failed, 0 ignored, 0 not run, 9 filtered out",
           ""},
      Case{with_four({"--fail-fast", "--include-ignored", "passes", "ignored"}), 0,
           "2 passed, 0 failed, 0 ignored, 0 not run, 8 filtered out", ""},
      Case{with_four({"--partition", "1/3"}), 1, "0 passed, 2 failed, 1 ignored, 7 filtered out",
           ""},
      Case{with_four({"--partition", "2/3"}), 1, "2 passed, 1 failed, 0 ignored, 7 filtered out",
           ""},
      Case{{"--partition", "3/3", "--exact", "fixture::passes"},
           0,
           "0 passed, 0 failed, 0 ignored, 10 filtered out",
           ""},
      Case{{"--partition", "1/2", "--exact", "fixture::passes", "--no-tests", "fail"},
           0,
           " s  ok       fixture::passes\n",
           ""},
      Case{{"--partition", "1/2", "no_such_test"},
           2,
           "",
           "no test matches the filters given (no_such_test; see"},
      Case{{"--ignored", "--skip", "ignored"},
           2,
           "",
           "no test matches the filters given (--skip ignored --ignored; see"},
  };
  for (std::string_view mode : kIsolationModes) {
    for (const Case& c : cases) {
      std::string label = std::string(mode);
      for (const std::string& arg : c.args) {
        label += " " + arg;
      }
      const ProcessResult result = run(kFixture, in_mode(mode, c.args));
      expect_status(result, c.status, label);
      expect_in(result.out, c.out, label);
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
  for (const std::string_view share : {"hash:1/2", "hash:2/2"}) {
    const ProcessResult result = run(kFixture, {"--partition", std::string(share), "--exact",
                                                "fixture::passes", "--format", "junit"});
    expect_status(result, 0, share);
    reads += read_report("junit", result.out);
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
  args.insert(args.begin(), "--list");
  const ProcessResult result = run(kFixture, args);
  expect_status(result, 0, "--list");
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
          runner::check(std::ranges::is_sorted(share), label + ": not in table order");
          joined.insert(joined.end(), share.begin(), share.end());
        }
        std::ranges::sort(joined);
        runner::check(joined == selected, std::string(split) + std::to_string(count) +
                                              " shares do not hold the selection exactly once");
      }
    }
  }
}

SELFTEST_TEST()
void colour_only_when_asked_for_in_human_formats() {
  const ProcessResult always = run(kFixture, {"--color", "always", "passes", "fails"});
  expect_in(always.out, "\x1b[32mok     \x1b[0m", "--color always");
  expect_in(always.out, "\x1b[31mFAILED \x1b[0m", "--color always");
  const ProcessResult piped = run(kFixture, {"passes", "fails"});
  expect_not_in(piped.out, "\x1b[", "--color auto into a file");
  // script(1) gives the fixture a terminal as its standard output.
  const ProcessResult terminal =
      run_process({"/usr/bin/script", "-qec", kFixture + " --exact fixture::passes", "/dev/null"});
  expect_in(terminal.out, "\x1b[32mok     \x1b[0m", "--color auto on a terminal");
  const ProcessResult json = run(kFixture, {"--color", "always", "--format", "json", "fails"});
  expect_not_in(json.out, "\x1b[", "--color always with json");
}

SELFTEST_TEST()
void terse_prints_a_mark_per_test() {
  const ProcessResult terse = run(kFixture, {"-q", "--test-threads", "1", "--skip", "rendezvous"});
  expect_status(terse, 1, "-q");
  runner::check(terse.out.starts_with("F.Fi.FFF\n"), "-q printed:\n" + terse.out);
  expect_in(terse.out, "fixture::fails failed:", "-q");
  expect_in(terse.out, "2 passed, 5 failed, 1 ignored, 2 filtered out", "-q");
}

/// The report `report` as read_report.py reads it in `kind` (json, junit or listing), with the
/// fixture's line numbers left out.
std::string read_fixture_report(std::string_view kind, const std::string& report) {
  return without_line_numbers(read_report(kind, report));
}

/// What the fixture's tests (less the rendezvous pair) report with --show-output; `awkward` is
/// the awkward test's output as the format carries it.
std::string expected_fixture_report(std::string_view awkward) {
  return "tests 8\n"
         "fixture::awkward_output failed\n"
         "fixture::awkward_output failure check \"runner_fixture.cpp:N: invalid UTF-8 "
         "\\ufffd\\ufffd( overlong \\ufffd\\ufffd end\"\n"
         "fixture::awkward_output output " +
         std::string(awkward) +
         "\n"
         "fixture::expected_failure passed\n"
         "fixture::expected_failure output \"runner_fixture.cpp:N: fixture check failed\\n\"\n"
         "fixture::fails failed\n"
         "fixture::fails failure check \"runner_fixture.cpp:N: fixture check failed\"\n"
         "fixture::fails output \"runner_fixture.cpp:N: fixture check failed\\n\"\n"
         "fixture::ignored ignored\n"
         "fixture::passes passed\n"
         "fixture::passes output \"passing test output\\n\"\n"
         "fixture::returns_error failed\n"
         "fixture::returns_error failure check \"Error: tile 3 is offline\"\n"
         "fixture::returns_error output \"Error: tile 3 is offline\\n\"\n"
         "fixture::throws failed\n"
         "fixture::throws failure check \"test stopped by an exception: boom\"\n"
         "fixture::throws output \"test stopped by an exception: boom\\n\"\n"
         "fixture::unexpected_pass failed\n"
         "fixture::unexpected_pass failure check \"test passed, but it is marked as expected to "
         "fail\"\n"
         "fixture::unexpected_pass output \"passing test output\\ntest passed, but it is marked "
         "as expected to fail\\n\"\n"
         "passed=2 failed=5 ignored=1\n";
}

SELFTEST_TEST()
void machine_reports_parse_with_real_parsers() {
  // Python prints the output as an ASCII JSON string: invalid UTF-8 arrives as U+FFFD, and the
  // control characters XML cannot carry arrive as visible \xNN text in JUnit.
  constexpr std::string_view kAwkwardStart =
      R"("quote \" backslash \\ <tag> & 'apostrophe' ]]> tab\tbell)";
  constexpr std::string_view kAwkwardEnd =
      R"(\nrunner_fixture.cpp:N: invalid UTF-8 \ufffd\ufffd( overlong \ufffd\ufffd end\n")";
  // How each format carries the awkward test's bell and escape characters.
  struct Format {
    std::string_view name;
    std::string_view control_characters;
  };
  constexpr std::array kFormats{Format{"json", R"(\u0007 escape\u001b)"},
                                Format{"junit", R"(\\x07 escape\\x1B)"}};
  for (std::string_view mode : kIsolationModes) {
    for (const Format& format : kFormats) {
      const std::string label = std::string(mode) + ": " + std::string(format.name);
      const ProcessResult result =
          run(kFixture, in_mode(mode, {"--show-output", "--skip", "rendezvous", "--format",
                                       std::string(format.name)}));
      expect_status(result, 1, label);
      const std::string read = read_fixture_report(format.name, result.out);
      const std::string expected = expected_fixture_report(std::string(kAwkwardStart) +
                                                           std::string(format.control_characters) +
                                                           std::string(kAwkwardEnd));
      runner::check(read == expected,
                    label + " report read as:\n" + read + "expected:\n" + expected);
    }
  }

  // Without --show-output a passed test's output stays out of both formats.
  for (std::string_view format : {"json", "junit"}) {
    const ProcessResult quiet = run(kFixture, {"--format", std::string(format), "passes"});
    expect_not_in(read_fixture_report(format, quiet.out), "fixture::passes output", format);
  }

  const ProcessResult self = run(kSelftest, {"--format", "junit"});
  expect_status(self, 0, "the self-test in junit");
  expect_in(read_fixture_report("junit", self.out), "tests 3\n", "the self-test in junit");
  expect_in(read_fixture_report("junit", self.out), "passed=3 failed=0 ignored=0", "junit");
}

SELFTEST_TEST()
void json_listing_locates_every_test() {
  const ProcessResult self = run(kSelftest, {"--list", "--format", "json"});
  expect_status(self, 0, "json listing");
  const std::string listed = read_fixture_report("listing", self.out);
  runner::check(listed == std::string(kBenchmarkTest) + " runs\n" + std::string(kBindingTest) +
                              " runs\n" + std::string(kMlpTest) + " runs\n",
                "the json listing read as:\n" + listed);
  expect_in(self.out, "tests/binding_order_test.cpp\"", "json listing");
  const ProcessResult fixture = run(kFixture, {"--list", "--format", "json", "ignored"});
  runner::check(read_fixture_report("listing", fixture.out) == "fixture::ignored ignored\n",
                "an ignored test is not listed as ignored:\n" + fixture.out);
}

/// How one test of the crash fixture must be reported, and what its output must show.
struct Ending {
  std::string_view test;
  bool passes;
  std::vector<std::string_view> shown;
  /// How a machine report gives the cause of its failure, as read_report.py prints it: the kind,
  /// then the start of the message ("" where the build decides it).
  std::string_view failure;
};

/// The --timeout of a run of the whole crash fixture: long enough for a sanitizer's report on a
/// loaded machine, which takes most of a second, so that only crash::hangs times out.
constexpr std::string_view kCrashTimeout = "3";

/// Every test of the crash fixture, run with --timeout kCrashTimeout and --show-output.
std::vector<Ending> crash_endings() {
  constexpr std::string_view kExit0 = R"-(exit "test ended its process with exit status 0 before)-";
  std::vector<Ending> endings {
    {"crash::aborts",
     false,
     {"test killed by signal SIGABRT (Aborted)"},
     R"-(crash "test killed by signal SIGABRT (Aborted)")-"},
#if defined(SELFTEST_ADDRESS_SANITIZER)
        // UndefinedBehaviorSanitizer reports the store and ends the process itself.
        {"crash::dereferences_null", false, {"runtime error: store to null pointer"}, ""},
#elif defined(SELFTEST_THREAD_SANITIZER)
        // ThreadSanitizer reports the SEGV and ends the process with its exit code, 66.
        {"crash::dereferences_null",
         false,
         {"SEGV"},
         R"-(exit "test ended its process with exit status 66 before it finished")-"},
#else
        {"crash::dereferences_null",
         false,
         {"SEGV"},
         R"-(crash "test killed by signal SIGSEGV (Segmentation fault)")-"},
#endif
        {"crash::exits_0",
         false,
         {"test ended its process with exit status 0 before it finished"},
         kExit0},
        {"crash::exits_3",
         false,
         {"test ended its process with exit status 3 before it finished"},
         R"-(exit "test ended its process with exit status 3 before it finished")-"},
        {"crash::fails", false, {"crash fixture check failed"}, R"-(check "crash_fixture.cpp:)-"},
        {"crash::hangs",
         false,
         {"hanging in process ", "test timed out after 3 s and was killed"},
         R"-(timeout "test timed out after 3 s and was killed")-"},
        {"crash::passes", true, {}, ""},
        {"crash::quick_exits", false, {"exit status 0 before it finished"}, kExit0},
        {"crash::underscore_exits", false, {"exit status 0 before it finished"}, kExit0},
        {"crash::writes_everywhere",
         true,
         {"printf to stdout", "std::cout to stdout", "write(2) to stdout", "std::cerr to stderr",
          "fprintf to stderr"},
         ""},
        {"crash::writes_then_aborts",
         false,
         {"printf to stdout", "std::cout to stdout", "write(2) to stdout", "std::cerr to stderr",
          "fprintf to stderr", "last words without a line break", "signal SIGABRT"},
         R"-(crash "test killed by signal SIGABRT (Aborted)")-"},
  };
#if defined(SELFTEST_ADDRESS_SANITIZER)
  endings.push_back({"crash::leaks",
                     false,
                     {"LeakSanitizer", "test leaked memory (see LeakSanitizer"},
                     R"-(leak "test leaked memory (see LeakSanitizer's report above)")-"});
  endings.push_back({"crash::sanitizer_reports",
                     false,
                     {"AddressSanitizer: heap-buffer-overflow", "SIGABRT"},
                     R"-(crash "test killed by signal SIGABRT)-"});
#elif defined(SELFTEST_THREAD_SANITIZER)
  // Told to halt on its first report (as CTest's sanitizer builds are), ThreadSanitizer ends the
  // test's process with its own exit status; told to carry on, the runner fails the test for it.
  const char* options = std::getenv("TSAN_OPTIONS");
  const bool halts = options != nullptr && std::string_view(options).contains("halt_on_error=1");
  endings.push_back({"crash::sanitizer_reports",
                     false,
                     {"ThreadSanitizer: data race"},
                     halts ? R"-(exit "test ended its process with exit status 66)-"
                           : R"-(check "test failed: ThreadSanitizer reported it)-"});
#endif
  return endings;
}

std::string crash_summary(const std::vector<Ending>& endings) {
  const auto passed = std::ranges::count(endings, true, &Ending::passes);
  return "result: " + std::to_string(passed) + " passed, " +
         std::to_string(std::ssize(endings) - passed) + " failed, 0 ignored, 0 filtered out";
}

SELFTEST_TEST()
void crashes_exits_and_hangs_fail_only_their_test() {
  const std::vector<Ending> endings = crash_endings();
  const ProcessResult pretty =
      run(kCrashFixture, {"--timeout", std::string(kCrashTimeout), "--show-output"});
  expect_status(pretty, 1, "pretty");
  runner::check(pretty.err.empty(), "a test's output reached the runner's stderr:\n" + pretty.err);
  expect_in(pretty.out, crash_summary(endings), "pretty");
  for (const Ending& ending : endings) {
    const std::string name(ending.test);
    // Each line shows the test's time, in a column before the outcome.
    expect_in(pretty.out, (ending.passes ? " s  ok       " : " s  FAILED   ") + name + "\n", name);
    // The test's section of the report: its output, up to the next section.
    const std::string heading = "\n" + name + (ending.passes ? " passed " : " failed:\n");
    const std::size_t start = pretty.out.find(heading);
    runner::check(start != std::string::npos, name + " has no section in:\n" + pretty.out);
    const std::string section =
        pretty.out.substr(start, pretty.out.find("\n\n", start + 1) - start);
    for (std::string_view part : ending.shown) {
      expect_in(section, part, name);
    }
  }

  // The run takes longer than the hanging test's timeout: long enough to name the slowest tests,
  // and the hanging one first.
  const std::size_t slowest = pretty.out.find("\nslowest tests:\n");
  runner::check(slowest != std::string::npos, "no slowest tests in:\n" + pretty.out);
  const std::size_t first_end = pretty.out.find('\n', slowest + 17);
  runner::check(
      pretty.out.substr(slowest + 17, first_end - slowest - 17).ends_with(" s  crash::hangs"),
      "the hanging test is not named slowest first:\n" + pretty.out.substr(slowest));

  const ProcessResult terse = run(kCrashFixture, {"--timeout", std::string(kCrashTimeout), "-q"});
  expect_status(terse, 1, "terse");
  const std::string marks = terse.out.substr(0, terse.out.find('\n'));
  const auto passed = std::ranges::count(endings, true, &Ending::passes);
  runner::check(std::ranges::count(marks, '.') == passed &&
                    std::ranges::count(marks, 'F') == std::ssize(endings) - passed &&
                    marks.size() == endings.size(),
                "terse marks: " + marks);
  expect_in(terse.out, crash_summary(endings), "terse");
  expect_not_in(terse.out, "slowest", "terse");

  // Leaving the streams alone: the test writes straight to the runner's own.
  const ProcessResult direct =
      run(kCrashFixture, {"--nocapture", "--exact", "crash::writes_then_aborts"});
  expect_status(direct, 1, "--nocapture");
  expect_in(direct.err, "std::cerr to stderr\n", "--nocapture");
  expect_in(direct.out, "printf to stdout\n", "--nocapture");
  expect_in(direct.out, "crash::writes_then_aborts failed:\n    test killed by signal SIGABRT",
            "--nocapture");
}

SELFTEST_TEST()
void crashes_leave_machine_reports_whole() {
  const std::vector<Ending> endings = crash_endings();
  for (std::string_view format : {"json", "junit"}) {
    const ProcessResult result =
        run(kCrashFixture, {"--timeout", std::string(kCrashTimeout), "--show-output", "--format",
                            std::string(format)});
    expect_status(result, 1, format);
    const std::string read = read_fixture_report(format, result.out);
    expect_in(read, "tests " + std::to_string(endings.size()) + "\n", format);
    for (const Ending& ending : endings) {
      const std::string name(ending.test);
      expect_in(read, name + (ending.passes ? " passed\n" : " failed\n"), format);
      // The cause is the runner's own line where it has one, and the check's message otherwise,
      // alike in both formats.
      if (!ending.failure.empty()) {
        expect_in(read, name + " failure " + std::string(ending.failure), format);
      }
      if (ending.shown.empty()) {
        continue;
      }
      const std::size_t output = read.find(name + " output ");
      runner::check(output != std::string::npos,
                    name + " has no output in " + std::string(format) + ":\n" + read);
      const std::string line = read.substr(output, read.find('\n', output) - output);
      for (std::string_view part : ending.shown) {
        expect_in(line, part, std::string(format) + " " + name);
      }
    }
  }
}

#if defined(SELFTEST_ADDRESS_SANITIZER) || defined(SELFTEST_THREAD_SANITIZER)
SELFTEST_TEST()
void a_sanitizer_report_fails_its_test_even_without_halting() {
  // Told to carry on after a report, the sanitizer lets the test finish; the runner must still
  // fail it. (AddressSanitizer in this build never recovers: it is built without recovery.)
  const ProcessResult result =
      run_process({kCrashFixture, "--exact", "crash::sanitizer_reports"}, {},
                  {"TSAN_OPTIONS=halt_on_error=0", "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1"});
  expect_status(result, 1, "halt_on_error=0");
  expect_in(result.out, "  FAILED   crash::sanitizer_reports", "halt_on_error=0");
#if defined(SELFTEST_THREAD_SANITIZER)
  expect_in(result.out, "test failed: ThreadSanitizer reported it", "halt_on_error=0");
#endif
}
#endif

SELFTEST_TEST()
void an_interrupt_ends_the_children_and_the_run() {
  for (std::string_view format : {"pretty", "junit"}) {
    const ProcessResult result =
        run_process_until({kCrashFixture, "--nocapture", "--format", std::string(format), "--exact",
                           "crash::hangs", "crash::passes"},
                          "hanging in process ", SIGINT);
    expect_status(result, 128 + SIGINT, format);
    const std::size_t at = result.err.find("hanging in process ") + 19;
    const int child = std::stoi(result.err.substr(at));
    // The runner has ended: its child must have ended with it, and been reaped.
    runner::check(kill(child, 0) != 0 && errno == ESRCH,
                  std::string(format) + ": the hanging child " + std::to_string(child) +
                      " outlived the runner");
    if (format == "junit") {
      expect_in(read_fixture_report("junit", result.out), "crash::hangs failed\n", format);
    } else {
      expect_in(result.out,
                "crash::hangs failed:\n    test killed: the run was stopped by signal SIGINT",
                format);
      expect_in(result.out, "the run was stopped by a signal", format);
    }
  }
}

SELFTEST_TEST()
void an_interrupt_ignored_at_start_stays_ignored() {
  // As nohup or a script's background job starts it: SIGINT ignored from the start.
  const ProcessResult result = run_process_interrupted(
      {kCrashFixture, "--nocapture", "--timeout", "1", "--exact", "crash::hangs", "crash::passes"},
      Interruption{.cue = "hanging in process ",
                   .signal = SIGINT,
                   .whole_group = false,
                   .ignored = {SIGINT}});
  expect_status(result, 1, "SIGINT ignored");
  expect_in(result.out, "crash::hangs failed:\n    test timed out after 1 s and was killed",
            "SIGINT ignored");
  expect_in(result.out, "  ok       crash::passes\n", "SIGINT ignored");
}

SELFTEST_TEST()
void an_interrupted_run_stops_a_shell_loop() {
  // Ctrl-C reaches the whole foreground group: the shell and the runner. The shell goes on with
  // its loop unless the runner ends by the signal itself.
  const ProcessResult result = run_process_interrupted(
      {"/bin/bash", "-c",
       "for round in 1 2; do \"$0\" --nocapture --timeout 10 --exact crash::hangs; "
       "echo \"the loop went on after status $?\" >&2; done",
       kCrashFixture},
      Interruption{
          .cue = "hanging in process ", .signal = SIGINT, .whole_group = true, .ignored = {}});
  expect_status(result, 128 + SIGINT, "a shell loop");
  runner::check(result.err.find("the loop went on") == std::string::npos,
                "the shell's loop went on after the interrupted run:\n" + result.err);
  // The report was complete before the runner ended.
  expect_in(result.out,
            "crash::hangs failed:\n    test killed: the run was stopped by signal SIGINT",
            "a shell loop");
  expect_in(result.out, "result: 0 passed, 1 failed", "a shell loop");
}

/// A directory of its own for a check's files, removed with what it holds when the check ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "runner-cli-XXXXXX").string();
    runner::check(mkdtemp(name.data()) != nullptr, "no scratch directory could be made");
    path_ = name;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

  /// The names of the files in the directory, sorted.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      found.push_back(entry.path().filename().string());
    }
    std::ranges::sort(found);
    return found;
  }

 private:
  std::filesystem::path path_;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  runner::check(in.good(), "the report file " + path + " is missing");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SELFTEST_TEST()
void report_files_are_whole_after_a_crash_and_an_interrupt() {
  // A run in which tests crash, exit and fail: both files beside the console's report.
  {
    const ScratchDirectory dir;
    const ProcessResult crashed =
        run(kCrashFixture, {"--junit", dir.file("report.xml"), "--json", dir.file("report.jsonl"),
                            "--exact", "crash::aborts", "crash::dereferences_null",
                            "crash::exits_3", "crash::passes", "crash::writes_then_aborts"});
    expect_status(crashed, 1, "crashing tests");
    expect_in(crashed.out, "result: 1 passed, 4 failed", "crashing tests");
    runner::check(dir.names() == std::vector<std::string>{"report.jsonl", "report.xml"},
                  "the directory holds more or less than the two reports");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, file_text(dir.file(name)));
      for (std::string_view line :
           {"tests 5\n", "crash::aborts failed\n", "crash::writes_then_aborts failed\n",
            "crash::passes passed\n", "passed=1 failed=4 ignored=0\n"}) {
        expect_in(read, line, std::string(kind) + " after crashes");
      }
    }
  }
  // An interrupted run: the test that ran on is killed, the one after it never starts.
  {
    const ScratchDirectory dir;
    const ProcessResult interrupted =
        run_process_until({kCrashFixture, "--nocapture", "--test-threads=1", "--junit",
                           dir.file("report.xml"), "--json", dir.file("report.jsonl"), "--exact",
                           "crash::aborts", "crash::hangs", "crash::passes"},
                          "hanging in process ", SIGINT);
    expect_status(interrupted, 128 + SIGINT, "an interrupt");
    runner::check(dir.names() == std::vector<std::string>{"report.jsonl", "report.xml"},
                  "the directory holds more or less than the two reports");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, file_text(dir.file(name)));
      runner::check(read ==
                        "tests 3\ncrash::aborts failed\ncrash::aborts failure crash \"test "
                        "killed by signal SIGABRT (Aborted)\"\ncrash::aborts output \"test killed "
                        "by signal SIGABRT (Aborted)\\n\"\ncrash::hangs failed\ncrash::hangs "
                        "failure interrupt \"test killed: the run was stopped by signal SIGINT "
                        "(Interrupt)\"\ncrash::hangs output "
                        "\"test killed: the run was stopped by signal SIGINT (Interrupt)\\n\"\n"
                        "crash::passes "
                        "not_run\npassed=0 failed=2 ignored=0 not_run=1\n",
                    std::string(kind) + " after an interrupt read as:\n" + read);
    }
  }
  // Tests that --fail-fast kept from starting are in the files as not run, neither passed nor
  // failed.
  {
    const ScratchDirectory dir;
    const ProcessResult stopped =
        run(kFixture, {"--fail-fast", "--test-threads", "1", "--junit", dir.file("report.xml"),
                       "--json", dir.file("report.jsonl"), "fails", "passes", "ignored"});
    expect_status(stopped, 1, "--fail-fast");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, file_text(dir.file(name)));
      runner::check(read ==
                        "tests 3\nfixture::fails failed\nfixture::fails failure check "
                        "\"runner_fixture.cpp:N: fixture check failed\"\nfixture::fails output "
                        "\"runner_fixture.cpp:N: fixture check failed\\n\"\n"
                        "fixture::ignored ignored\nfixture::passes not_run\n"
                        "passed=0 failed=1 ignored=1 not_run=1\n",
                    std::string(kind) + " after --fail-fast read as:\n" + read);
    }
    expect_in(file_text(dir.file("report.xml")),
              "<skipped message=\"not run: the run stopped after 1 failure (--max-fail 1)\"/>",
              "--fail-fast in junit");
  }
}

/// The user that a row runs the runner as when it must be someone else than the check: nobody.
constexpr unsigned kOtherUser = 65534;
/// The owner of a file that the runner is not allowed to replace; no account needs to exist.
constexpr unsigned kThirdUser = 4242;

/// How a row starts the runner, in the row's own directory.
enum class Launch {
  plain,
  closed_stdout,   ///< with standard output closed, as `>&-` leaves it
  stdout_piped,    ///< with standard output a pipe (to cat)
  stdout_to_null,  ///< with standard output the row's file `null`
  /// With the row's FIFO `fifo` open for reading in the check, which keeps what it reads in
  /// `read.xml` (a report fits in the pipe's buffer, so the run needs no reader at its pace).
  fifo_read,
  other_user,  ///< as kOtherUser (needs root)
  /// Twice at once on the same paths, each run process 1 of a PID namespace of its own, so that
  /// both have the same process id (needs root).
  twins,
  /// In a PID namespace of its own, killed outright (SIGKILL) while its test hangs, which ends
  /// the test's process with it (needs root).
  killed,
};

/// What a row's inspected path holds after the run.
enum class Holds {
  report,     ///< the JUnit report of the run's one test, whole; a link is still the same link
  unchanged,  ///< what it held before: the same kind of file, link and content, or nothing
};

struct PathCase {
  std::string_view label;
  void (*prepare)(const std::string& dir);  ///< makes the row's files; may be null
  std::string_view args;                    ///< the report options, split at spaces
  Launch launch;
  int status;
  std::string_view inspected;  ///< looked at after the run, in the row's directory
  Holds holds;
  std::string_view err;  ///< in standard error; empty: standard error stays empty
  bool needs_root;
};

/// The tests that a report, as read_report() prints it, names, in its order.
std::vector<std::string> tests_read(std::string_view read) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < read.size();) {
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
std::vector<std::string> bazel_shard_environment(const ScratchDirectory& dir, unsigned index,
                                                 unsigned count) {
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
  const ScratchDirectory dir;
  const ProcessResult result =
      run_process({kSignalFixture, "--exact", "sig::says_which_harness_variables_it_sees"}, {},
                  bazel_shard_environment(dir, 0, 1));
  expect_status(result, 0, "under Bazel's variables");
  expect_in(result.err, "harness variables seen: TEST_TMPDIR\n", "under Bazel's variables");
  // Without them, a test's environment is the program's as it was.
  const ProcessResult plain =
      run_process({kSignalFixture, "--exact", "sig::says_which_harness_variables_it_sees"}, {}, {});
  expect_in(plain.err, "harness variables seen:\n", "without Bazel's variables");
}

SELFTEST_TEST()
void under_bazels_test_protocol_each_shard_runs_its_share() {
  // The rendezvous pair passes only side by side, which shards do not promise.
  const std::vector<std::string> skip{"--skip", "rendezvous"};
  const std::vector<std::string> selected = listed(skip);
  const ScratchDirectory dir;
  std::vector<std::string> joined;
  for (unsigned index = 0; index < 3; ++index) {
    const std::string label = "shard " + std::to_string(index) + " of 3";
    std::vector<std::string> args{kFixture};
    args.insert(args.end(), skip.begin(), skip.end());
    const ProcessResult result = run_process(args, {}, bazel_shard_environment(dir, index, 3));
    runner::check(result.status == 0 || result.status == 1,
                  label + ": exit status " + std::to_string(result.status) + "\n" + result.err);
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
        read_report("junit", file_text(dir.file("test-" + std::to_string(index) + ".xml"))));
    const std::string json = without_outputs(read_report(
        "json", file_text(dir.file("outputs-" + std::to_string(index) + "/runner_fixture.jsonl"))));
    runner::check(junit == json, label + ": the JUnit report read as:\n" + junit +
                                     "and the JSON Lines one as:\n" + json);
    const std::vector<std::string> share = tests_read(junit);
    runner::check(!share.empty(), label + ": no test ran:\n" + junit);
    joined.insert(joined.end(), share.begin(), share.end());
  }
  runner::check(std::filesystem::exists(dir.file("shard-status")),
                "the shard status file was not touched");
  std::ranges::sort(joined);
  runner::check(joined == selected, "the three shards do not hold the selection exactly once");

  // Bazel's timeout sends SIGTERM: the XML is whole, and the run did not end in order.
  const ScratchDirectory stopped;
  const ProcessResult result = run_process_driven(
      {kCrashFixture, "--nocapture", "--test-threads=1", "--exact", "crash::aborts", "crash::hangs",
       "crash::passes"},
      "hanging in process ", [](int pid, std::string_view) { kill(pid, SIGTERM); }, {},
      bazel_shard_environment(stopped, 0, 1));
  expect_status(result, 128 + SIGTERM, "SIGTERM under Bazel");
  expect_in(read_report("junit", file_text(stopped.file("test-0.xml"))),
            "crash::hangs failure interrupt \"test killed: the run was stopped by signal SIGTERM",
            "SIGTERM under Bazel");
  runner::check(std::filesystem::exists(stopped.file("premature-exit")),
                "a run ended by SIGTERM removed the premature exit file");
}

void write_text(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  runner::check(chmod(path.c_str(), mode) == 0, "cannot make " + path);
}

void link_to(const std::string& target, const std::string& at) {
  runner::check(symlink(target.c_str(), at.c_str()) == 0, "cannot make the link " + at);
}

void make_directory(const std::string& path, mode_t mode) {
  runner::check(mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0,
                "cannot make the directory " + path);
}

void give_to(const std::string& path, unsigned user) {
  runner::check(chown(path.c_str(), user, user) == 0, "cannot give " + path + " to another user");
}

/// The link `at` to `target`, owned by `user`: one that a row's runner, as root, did not make.
void link_of(unsigned user, const std::string& target, const std::string& at) {
  link_to(target, at);
  runner::check(lchown(at.c_str(), user, user) == 0,
                "cannot give the link " + at + " to " + std::to_string(user));
}

/// The device /dev/`name` (1, `minor`) at `at`: a node of its own as root, so that a runner
/// that replaced it would not replace the machine's; otherwise a link to the machine's, which
/// only root could replace.
void make_device(const std::string& at, std::string_view name, unsigned minor) {
  if (geteuid() == 0) {
    runner::check(mknod(at.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0,
                  "cannot make the device " + at);
  } else {
    link_to("/dev/" + std::string(name), at);
  }
}

constexpr std::array kPathCases{
    PathCase{"a new file", nullptr, "--junit r.xml", Launch::plain, 0, "r.xml", Holds::report, "",
             false},
    PathCase{"an existing file",
             +[](const std::string& dir) { write_text(dir + "/r.xml", "an older report\n"); },
             "--junit r.xml", Launch::plain, 0, "r.xml", Holds::report, "", false},
    // Replaced as mv replaces it: the directory's permission decides, for root and others.
    PathCase{"a read-only file",
             +[](const std::string& dir) { write_text(dir + "/r.xml", "read only\n", 0444); },
             "--junit r.xml", Launch::plain, 0, "r.xml", Holds::report, "", false},
    PathCase{"a FIFO that a process reads: written to directly",
             +[](const std::string& dir) {
               runner::check(mkfifo((dir + "fifo").c_str(), 0644) == 0, "cannot make a FIFO");
             },
             "--junit fifo", Launch::fifo_read, 0, "read.xml", Holds::report, "", false},
    PathCase{"a FIFO that no process reads",
             +[](const std::string& dir) {
               runner::check(mkfifo((dir + "fifo").c_str(), 0644) == 0, "cannot make a FIFO");
             },
             "--junit fifo", Launch::plain, 2, "fifo", Holds::unchanged,
             "cannot write the report file 'fifo': it is a FIFO that no process reads", false},
    PathCase{"a directory", +[](const std::string& dir) { make_directory(dir + "/sub", 0755); },
             "--junit sub", Launch::plain, 2, "sub", Holds::unchanged,
             "cannot write the report file 'sub': it is a directory", false},
    PathCase{"a missing directory", nullptr, "--junit missing/r.xml", Launch::plain, 2, "missing",
             Holds::unchanged,
             "cannot write the report file 'missing/r.xml': No such file or directory", false},
    PathCase{"a null device (/dev/null)",
             +[](const std::string& dir) { make_device(dir + "/null", "null", 3); }, "--junit null",
             Launch::plain, 0, "null", Holds::unchanged, "", false},
    PathCase{"a full device (/dev/full): the report is not written",
             +[](const std::string& dir) { make_device(dir + "/full", "full", 7); }, "--junit full",
             Launch::plain, 1, "full", Holds::unchanged,
             "could not write the report file 'full': No space left on device", false},
    // /dev/stdout's own link, in a directory of the row's: a runner that replaced it would not
    // replace the machine's.
    PathCase{"/dev/stdout, standard output being a file",
             +[](const std::string& dir) { link_to("/proc/self/fd/1", dir + "/stdout"); },
             "--junit stdout", Launch::plain, 2, "stdout", Holds::unchanged,
             "cannot write the report file 'stdout': it is the runner's standard output", false},
    PathCase{"/dev/stdout, standard output being a pipe",
             +[](const std::string& dir) { link_to("/proc/self/fd/1", dir + "/stdout"); },
             "--junit stdout", Launch::stdout_piped, 2, "stdout", Holds::unchanged,
             "cannot write the report file 'stdout': it is the runner's standard output", false},
    PathCase{"a null device that is standard output too",
             +[](const std::string& dir) { make_device(dir + "/null", "null", 3); }, "--junit null",
             Launch::stdout_to_null, 0, "null", Holds::unchanged, "", false},
    PathCase{"a relative link to a file in another directory",
             +[](const std::string& dir) {
               make_directory(dir + "/a", 0755);
               make_directory(dir + "/b", 0755);
               write_text(dir + "/b/r.xml", "an older report\n");
               link_to("../b/r.xml", dir + "/a/r.xml");
             },
             "--junit a/r.xml", Launch::plain, 0, "a/r.xml", Holds::report, "", false},
    PathCase{"a dangling link: its target is made",
             +[](const std::string& dir) { link_to("target.xml", dir + "/r.xml"); },
             "--junit r.xml", Launch::plain, 0, "r.xml", Holds::report, "", false},
    PathCase{"a read-only directory, as root",
             +[](const std::string& dir) { make_directory(dir + "/ro", 0555); }, "--junit ro/r.xml",
             Launch::plain, 0, "ro/r.xml", Holds::report, "", true},
    PathCase{"a read-only directory, as its owner who is not root",
             +[](const std::string& dir) {
               make_directory(dir + "/ro", 0555);
               give_to(dir + "/ro", kOtherUser);
             },
             "--junit ro/r.xml", Launch::other_user, 2, "ro/r.xml", Holds::unchanged,
             "cannot write the report file 'ro/r.xml': Permission denied", true},
    PathCase{"another user's file in a sticky directory",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/sticky/r.xml", "another user's report\n");
               give_to(dir + "/sticky/r.xml", kThirdUser);
             },
             "--junit sticky/r.xml", Launch::other_user, 2, "sticky/r.xml", Holds::unchanged,
             "cannot write the report file 'sticky/r.xml': it belongs to another user and its "
             "directory is sticky",
             true},
    // Root may replace anyone's file (CAP_FOWNER), and anyone may in a directory of their own.
    PathCase{"another user's file in another user's sticky directory, as root",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               give_to(dir + "/sticky", kOtherUser);
               write_text(dir + "/sticky/r.xml", "another user's report\n");
               give_to(dir + "/sticky/r.xml", kThirdUser);
             },
             "--junit sticky/r.xml", Launch::plain, 0, "sticky/r.xml", Holds::report, "", true},
    PathCase{"another user's file in the runner's own sticky directory",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               give_to(dir + "/sticky", kOtherUser);
               write_text(dir + "/sticky/r.xml", "another user's report\n");
               give_to(dir + "/sticky/r.xml", kThirdUser);
             },
             "--junit sticky/r.xml", Launch::other_user, 0, "sticky/r.xml", Holds::report, "",
             true},
    PathCase{"the runner's own file in a sticky directory",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/sticky/r.xml", "an older report\n");
               give_to(dir + "/sticky/r.xml", kOtherUser);
             },
             "--junit sticky/r.xml", Launch::other_user, 0, "sticky/r.xml", Holds::report, "",
             true},
    // A link in a sticky directory that all may write in is followed only where the runner or
    // the directory's owner owns it, as the kernel's fs.protected_symlinks rules, whether that
    // is on or not: any user could otherwise make a run as root write over any file. The rule
    // holds for every link on the way, not only the last.
    PathCase{"another user's link in a sticky directory, to root's file: refused",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/victim", "root's own file\n");
               link_of(kOtherUser, "../victim", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, 2, "victim", Holds::unchanged,
             "cannot write the report file 'sticky/r.xml': it leads through 'r.xml', a link that "
             "another user owns in a sticky directory",
             true},
    PathCase{"another user's dangling link in a sticky directory: nothing is made",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               link_of(kOtherUser, dir + "/made.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, 2, "made.xml", Holds::unchanged,
             "cannot write the report file 'sticky/r.xml': it leads through 'r.xml', a link that "
             "another user owns in a sticky directory",
             true},
    PathCase{"another user's link to a directory, in a sticky directory: refused",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               make_directory(dir + "/elsewhere", 0755);
               write_text(dir + "/elsewhere/r.xml", "root's own file\n");
               link_of(kOtherUser, "../elsewhere", dir + "/sticky/sub");
             },
             "--junit sticky/sub/r.xml", Launch::plain, 2, "elsewhere/r.xml", Holds::unchanged,
             "cannot write the report file 'sticky/sub/r.xml': it leads through 'sub', a link "
             "that another user owns in a sticky directory",
             true},
    PathCase{"the runner's own link in a sticky directory: followed",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/mine.xml", "an older report\n");
               link_to("../mine.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, 0, "sticky/r.xml", Holds::report, "", true},
    PathCase{"a link that the sticky directory's owner owns: followed",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               give_to(dir + "/sticky", kOtherUser);
               link_of(kOtherUser, "../theirs.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, 0, "sticky/r.xml", Holds::report, "", true},
    PathCase{"one new file under two spellings", nullptr, "--junit r.xml --json ./r.xml",
             Launch::plain, 2, "r.xml", Holds::unchanged,
             "options --junit 'r.xml' and --json './r.xml' name the same file", false},
    PathCase{"one file and a link to it",
             +[](const std::string& dir) {
               write_text(dir + "/r.xml", "an older report\n");
               link_to("r.xml", dir + "/link");
             },
             "--junit r.xml --json link", Launch::plain, 2, "r.xml", Holds::unchanged,
             "options --junit 'r.xml' and --json 'link' name the same file", false},
    PathCase{"one new file and a dangling link to it",
             +[](const std::string& dir) { link_to("r.xml", dir + "/link"); },
             "--junit link --json r.xml", Launch::plain, 2, "r.xml", Holds::unchanged,
             "options --junit 'link' and --json 'r.xml' name the same file", false},
    PathCase{"standard output closed", nullptr, "--junit r.xml --json r.jsonl",
             Launch::closed_stdout, 0, "r.xml", Holds::report, "", false},
    PathCase{"a forgotten path (--junit --json r.jsonl)", nullptr, "--junit --json r.jsonl",
             Launch::plain, 2, "--json", Holds::unchanged,
             "option '--junit' needs a value (PATH), but got the option '--json'", false},
    PathCase{"a file named like an option, given as --junit=--json", nullptr, "--junit=--json",
             Launch::plain, 0, "--json", Holds::report, "", false},
    PathCase{"two runs with one process id, on the same paths", nullptr,
             "--junit r.xml --json r.jsonl", Launch::twins, 1, "r.xml", Holds::report, "", true},
    PathCase{"a run killed outright leaves no partial file", nullptr, "--junit r.xml",
             Launch::killed, 128 + SIGKILL, "r.xml", Holds::unchanged, "hanging in process ", true},
};

/// What a path holds, as far as a row compares it before and after a run.
struct PathState {
  bool exists = false;
  mode_t kind = 0;        ///< the path's own kind (a link is a link)
  std::string link;       ///< a link's text
  mode_t final_kind = 0;  ///< the kind of what it leads to, links followed; 0 for nothing
  dev_t device = 0;       ///< a device's number
  std::string content;    ///< a regular file's, links followed

  bool operator==(const PathState&) const = default;
};

PathState state_of(const std::string& path) {
  PathState state;
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) {
    return state;
  }
  state.exists = true;
  state.kind = entry.st_mode & S_IFMT;
  if (S_ISLNK(entry.st_mode)) {
    std::error_code ignored;
    state.link = std::filesystem::read_symlink(path, ignored).string();
  }
  if (stat(path.c_str(), &entry) == 0) {
    state.final_kind = entry.st_mode & S_IFMT;
    state.device = S_ISCHR(entry.st_mode) ? entry.st_rdev : 0;
    if (S_ISREG(entry.st_mode)) {
      state.content = file_text(path);
    }
  }
  return state;
}

std::string shown(const PathState& state) {
  if (!state.exists) {
    return "nothing";
  }
  return "kind " + std::to_string(state.kind) + (state.link.empty() ? "" : " -> " + state.link) +
         ", leading to kind " + std::to_string(state.final_kind) + " holding:\n" + state.content;
}

/// The names under `dir` of partial report files, which no run may leave.
std::vector<std::string> partial_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (contains(entry.path().filename().string(), ".partial")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

/// Runs the runner as `row` says, in `dir`.
ProcessResult run_path_case(const PathCase& row, const std::string& dir) {
  // Each run's one test: one that passes, or one that hangs for the runs in namespaces.
  std::vector<std::string> runner_args =
      row.launch == Launch::twins
          ? std::vector<std::string>{kCrashFixture, "--timeout", "1", "--exact", "crash::hangs"}
      : row.launch == Launch::killed
          ? std::vector<std::string>{kCrashFixture, "--nocapture", "--exact", "crash::hangs"}
          : std::vector<std::string>{kFixture, "--exact", "fixture::passes"};
  for (std::size_t at = 0; at < row.args.size();) {
    const std::size_t end = std::min(row.args.find(' ', at), row.args.size());
    runner_args.emplace_back(row.args.substr(at, end - at));
    at = end + 1;
  }
  constexpr std::string_view kInDir = R"(cd "$1" || exit 97; shift; )";
  constexpr std::string_view kNamespace = "unshare --pid --fork --mount-proc --kill-child -- ";
  std::string script(kInDir);
  switch (row.launch) {
    case Launch::plain:
    case Launch::fifo_read:
      script += R"(exec "$@")";
      break;
    case Launch::closed_stdout:
      script += R"(exec "$@" >&-)";
      break;
    case Launch::stdout_piped:
      script += R"(set -o pipefail; "$@" | cat)";
      break;
    case Launch::stdout_to_null:
      script += R"(exec "$@" >null)";
      break;
    case Launch::other_user:
      script += R"(exec setpriv --reuid=)" + std::to_string(kOtherUser) +
                " --regid=" + std::to_string(kOtherUser) + R"( --clear-groups -- "$@")";
      break;
    case Launch::twins:
      script +=
          std::string(kNamespace) + R"("$@" & first=$!; )" + std::string(kNamespace) +
          R"("$@"; second=$?; wait "$first"; first=$?; )"
          R"([ "$first" = "$second" ] || echo "the two runs ended with $first and $second" >&2; )"
          R"(exit "$first")";
      break;
    case Launch::killed:
      script += "exec " + std::string(kNamespace) + R"("$@")";
      break;
  }
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", dir};
  argv.insert(argv.end(), runner_args.begin(), runner_args.end());
  if (row.launch == Launch::killed) {
    return run_process_until(argv, "hanging in process ", SIGKILL);
  }
  if (row.launch != Launch::fifo_read) {
    return run_process(argv);
  }
  const int reader = open((dir + "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  runner::check(reader >= 0, std::string(row.label) + ": cannot open the FIFO");
  ProcessResult result = run_process(argv);
  std::string read;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
    read.append(buffer, static_cast<std::size_t>(got));
  }
  close(reader);
  write_text(dir + "read.xml", read);
  return result;
}

/// Whether `dir` can hold a file without a name (O_TMPFILE).
bool holds_unnamed_files(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

/// Runs `row` in a directory of its own and checks how it ends.
void check_path_case(const PathCase& row) {
  const std::string label(row.label);
  const ScratchDirectory scratch;
  const std::string dir = scratch.file("");
  // Open to the other user, who runs in it.
  runner::check(chmod(dir.c_str(), 0755) == 0, label + ": cannot open the directory to all");
  if (row.prepare != nullptr) {
    row.prepare(dir);
  }
  if (row.launch == Launch::killed) {
    runner::check(holds_unnamed_files(dir),
                  label + ": " + dir +
                      " holds no unnamed files (O_TMPFILE), where a killed run's partial file is "
                      "left as said; this row needs a file system that does");
  }
  const std::string inspected = dir + std::string(row.inspected);
  const PathState before = state_of(inspected);
  const ProcessResult result = run_path_case(row, dir);
  expect_status(result, row.status, label);
  // Run as another user, a coverage build's runtime says that it cannot write its counters: its
  // lines, not the runner's.
  std::string err;
  for (std::size_t at = 0; at < result.err.size();) {
    const std::size_t end = std::min(result.err.find('\n', at), result.err.size());
    const std::string_view line = std::string_view(result.err).substr(at, end - at);
    if (!line.starts_with("profiling:")) {
      err += std::string(line) + "\n";
    }
    at = end + 1;
  }
  if (row.err.empty()) {
    runner::check(err.empty(), label + ": standard error says:\n" + result.err);
  } else {
    expect_in(err, row.err, label);
  }
  const std::vector<std::string> partials = partial_files(dir);
  runner::check(partials.empty(),
                label + ": a partial file is left: " + (partials.empty() ? "" : partials.front()));
  const PathState after = state_of(inspected);
  switch (row.holds) {
    case Holds::unchanged:
      runner::check(after == before, label + ": " + std::string(row.inspected) + " held " +
                                         shown(before) + "\nand now holds " + shown(after));
      break;
    case Holds::report: {
      runner::check(after.final_kind == S_IFREG, label + ": no report: " + shown(after));
      if (before.exists) {
        runner::check(after.kind == before.kind && after.link == before.link,
                      label + ": " + std::string(row.inspected) + " was " + shown(before) +
                          "\nand is now " + shown(after));
      }
      const std::optional<std::string> unread = runner::check_failure_of(
          [&] { expect_in(read_report("junit", after.content), "tests 1\n", label); });
      runner::check(!unread, label + ": the report is not whole: " + unread.value_or(""));
      break;
    }
  }
}

SELFTEST_TEST()
void every_kind_of_report_path_ends_as_promised() {
  // Every row runs, and the failure names each row that failed.
  std::string failed;
  std::string not_run;
  for (const PathCase& row : kPathCases) {
    if (row.needs_root && geteuid() != 0) {
      not_run += "\n  " + std::string(row.label);
    } else if (const std::optional<std::string> failure =
                   runner::check_failure_of([&] { check_path_case(row); })) {
      failed += "\n" + *failure;
    }
  }
  // Said plainly: a row that could not run here has not passed.
  runner::check(failed.empty() && not_run.empty(),
                (failed.empty() ? "" : "rows that failed:" + failed + "\n") +
                    (not_run.empty() ? ""
                                     : "rows that need root (as CI runs them) and could not run "
                                       "here:" +
                                           not_run));
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/runner_cli_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
