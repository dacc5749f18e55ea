// The runner's aids to writing tests, judged from outside through a program of such tests: a test
// that requires its process to end in a given way passes by that end and by no other; a fixture is
// set up and torn down around its test, in the test's process; each row of a table-driven test is
// a test of its own.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/exit_status.hpp"
#include "checks/harness.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

const std::string kAuthoringFixture = AUTHORING_FIXTURE_PROGRAM;

/// How one test of the fixture must be reported: its outcome and, for a failure, the kind and a
/// part of the message that a machine report gives as its cause.
struct Judged {
  std::string_view test;  ///< without "author::"
  std::string_view outcome;
  std::string_view kind = {};
  std::string_view cause = {};
};

constexpr std::array kRequiredEnds {
  Judged{"aborts_as_required", "passed"}, Judged{"exits_3_as_required", "passed"},
      Judged{"requires_an_abort_but_returns", "failed", "check",
             "\"test finished, but it is required to be killed by signal SIGABRT (Aborted)\""},
      Judged{"requires_exit_0_but_returns", "failed", "check",
             "\"test finished, but it is required to end its process with exit status 0\""},
      Judged{"requires_an_abort_but_is_terminated", "failed", "crash",
             "\"test killed by signal SIGTERM (Terminated); it is required to be killed by signal "
             "SIGABRT (Aborted)\""},
      Judged{"requires_exit_3_but_exits_4", "failed", "exit",
             "\"test ended its process with exit status 4 before it finished; it is required to "
             "end its process with exit status 3\""},
      Judged{"requires_an_abort_but_fails_a_check_first", "failed", "check",
             ": SELFTEST_CHECK(1 + 1 == 3) failed: 2 == 3\""},
      Judged{"requires_an_abort_but_a_thread_fails_a_check_first", "failed", "check",
             ": SELFTEST_CHECK(2 + 2 == 5) failed: 4 == 5\""},
      Judged{"aborts_as_required_leaving_a_helper", "failed", "leak", "\"test leaked process "},
      Judged{"requires_an_abort_but_its_tear_down_fails_a_check", "failed", "check",
             ": SELFTEST_CHECK(3 * 3 == 10) failed: 9 == 10\""},
      Judged{"requires_an_abort_but_fails_a_check_in_a_noexcept_function", "failed", "check",
             ": SELFTEST_CHECK(4 * 4 == 17) failed: 16 == 17\""},
      Judged{"requires_an_abort_but_a_require_it_swallows_fails", "failed", "check",
             ": SELFTEST_REQUIRE(5 * 5 == 26) failed: 25 == 26\""},
      Judged{"exits_0_as_required", "passed"},
      Judged{"requires_exit_0_but_returns_with_its_record_lost", "failed", "exit",
             "\"test ended its process with exit status 126 before it finished; it is required to "
             "end its process with exit status 0\""},
#if defined(SELFTEST_ADDRESS_SANITIZER)
      Judged{"requires_an_abort_but_a_sanitizer_reports", "failed", "check",
             "\"test failed: a sanitizer reported an error"},
#endif
};

SELFTEST_TEST()
void a_required_end_passes_by_that_end_alone() {
  // Each of these tests at once, in a report that carries each cause.
  std::vector<std::string> args{kAuthoringFixture, "--format", "json",
                                "--timeout",       "30",       "--exact"};
  for (const Judged& judged : kRequiredEnds) {
    args.push_back("author::" + std::string(judged.test));
  }
  const ProcessResult result = run_process(args);
  const Report report = read_report("json", result.out);
  std::string wrong;
  for (const Judged& judged : kRequiredEnds) {
    const std::string name = "author::" + std::string(judged.test);
    if (!report.says_outcome(name, judged.outcome)) {
      wrong += name + " did not end " + std::string(judged.outcome) + "\n";
      continue;
    }
    const std::optional<std::string> cause = report.cause_of(name);
    if (!judged.kind.empty() && !(cause && cause->starts_with(std::string(judged.kind) + " \"") &&
                                  cause->contains(judged.cause))) {
      wrong += name + ": cause " + cause.value_or("(none)") + ", not " + std::string(judged.kind) +
               " ..." + std::string(judged.cause) + "...\n";
    }
  }
  runner::check(wrong.empty(), wrong + "the report:\n" + report.text());
  runner::check(report.counts(3, kRequiredEnds.size() - 3),
                "the summary does not count 2 passed:\n" + report.text());
  expect_status(result, exit_status::kFailed, "a run with failing tests");
  for (const int helper : helpers_named_in(result.err + report.text())) {
    runner::check(!process_exists(helper),
                  "helper " + std::to_string(helper) + " outlived the run");
  }
}

SELFTEST_TEST()
void a_required_end_is_not_run_in_the_runners_own_process() {
  // In thread mode the test's end would be the runner's: it fails unrun, and the run goes on.
  const ProcessResult result =
      run_process({kAuthoringFixture, "--isolation", "thread", "--format", "json", "--exact",
                   "author::aborts_as_required", "author::exits_3_as_required"});
  const Report report = read_report("json", result.out);
  for (const std::string_view test :
       {"author::aborts_as_required", "author::exits_3_as_required"}) {
    const std::optional<std::string> cause = report.cause_of(test);
    runner::check(report.says_outcome(test, "failed") && cause &&
                      cause->starts_with("runner \"test requires its process to end in a given "
                                         "way, which only --isolation process can watch"),
                  std::string(test) + " was not refused:\n" + report.text());
  }
  runner::check(report.counts(0, 2), "the run did not report both tests:\n" + report.text());
  expect_status(result, exit_status::kFailed, "a run of refused tests");
}

/// The process ids after each "STEP in process " in `output`, in order.
std::vector<std::pair<std::string, int>> steps_in(const std::string& output) {
  std::vector<std::pair<std::string, int>> steps;
  for (const std::string_view step : {"set up", "body", "torn down"}) {
    const std::string cue = std::string(step) + " in process ";
    for (const int pid : pids_after(output, cue)) {
      steps.emplace_back(std::string(step), pid);
    }
  }
  std::ranges::sort(steps, {}, [&](const auto& step) {
    return output.find(step.first + " in process " + std::to_string(step.second));
  });
  return steps;
}

SELFTEST_TEST()
void a_fixture_is_set_up_and_torn_down_around_each_test_in_its_process() {
  for (const std::string_view isolation : {"process", "thread"}) {
    const ProcessResult result =
        run_process({kAuthoringFixture, "--isolation", std::string(isolation), "--test-threads",
                     "1", "--format", "json", "--show-output", "--exact", "author::takes_a_fixture",
                     "author::takes_a_fixture_and_fails"});
    const Report report = read_report("json", result.out);
    const std::string label = std::string(isolation) + " mode";
    runner::check(report.says_outcome("author::takes_a_fixture", "passed") &&
                      report.says_outcome("author::takes_a_fixture_and_fails", "failed"),
                  label + ": not one passed and one failed:\n" + report.text());
    const std::optional<std::string> cause = report.cause_of("author::takes_a_fixture_and_fails");
    runner::check(cause && cause->contains("SELFTEST_REQUIRE(scratch.uses == 1) failed: 0 == 1"),
                  label + ": the failed check is not the cause:\n" + report.text());
    std::vector<int> processes;
    for (const std::string_view test :
         {"author::takes_a_fixture", "author::takes_a_fixture_and_fails"}) {
      const std::vector<std::pair<std::string, int>> steps = steps_in(report.output_of(test));
      // Set up, the body, torn down (after a failed SELFTEST_REQUIRE too), in one process.
      runner::check(steps.size() == 3 && steps[0].first == "set up" && steps[1].first == "body" &&
                        steps[2].first == "torn down" && steps[0].second == steps[1].second &&
                        steps[1].second == steps[2].second,
                    label + ": " + std::string(test) +
                        " did not run set-up, body and tear-down "
                        "in order in one process:\n" +
                        report.output_of(test));
      processes.push_back(steps[0].second);
    }
    // Each test's own process, or the runner's one process for all.
    runner::check((processes[0] != processes[1]) == (isolation == "process"),
                  label + ": the tests ran in processes " + std::to_string(processes[0]) + " and " +
                      std::to_string(processes[1]));
  }
}

SELFTEST_TEST()
void each_row_of_a_table_driven_test_is_a_test_of_its_own() {
  // Named by the row's name, or by its index; each row alone in the listing, in name order.
  const ProcessResult listing = run_process({kAuthoringFixture, "--list", "counts_fields"});
  runner::check(listing.out ==
                    "author::counts_fields/empty\nauthor::counts_fields/two_commas\n"
                    "author::counts_fields/wrong_count\n",
                "the rows are not listed as tests, in name order:\n" + listing.out);
  for (const std::string_view isolation : {"process", "thread"}) {
    const std::string label = std::string(isolation) + " mode";
    const ProcessResult result =
        run_process({kAuthoringFixture, "--isolation", std::string(isolation), "--format", "json",
                     "counts_fields", "squares_with_a_fixture"});
    const Report report = read_report("json", result.out);
    // The failing row hides neither row beside it; each indexed row has a fixture of its own.
    std::string wrong;
    for (const std::string_view row : {"empty", "two_commas"}) {
      if (!report.says_outcome("author::counts_fields/" + std::string(row), "passed")) {
        wrong += "counts_fields/" + std::string(row) + " did not pass\n";
      }
    }
    const std::optional<std::string> cause = report.cause_of("author::counts_fields/wrong_count");
    if (!report.says_outcome("author::counts_fields/wrong_count", "failed") ||
        !(cause && cause->contains("failed: 2 == 3"))) {
      wrong += "counts_fields/wrong_count did not fail by its check\n";
    }
    for (int row = 0; row <= 10; ++row) {
      if (!report.says_outcome("author::squares_with_a_fixture/" + std::to_string(row), "passed")) {
        wrong += "squares_with_a_fixture/" + std::to_string(row) + " did not pass\n";
      }
    }
    runner::check(wrong.empty() && report.counts(13, 1), label + ":\n" + wrong + report.text());
  }
  // One row alone, by its whole name.
  const ProcessResult one =
      run_process({kAuthoringFixture, "--exact", "author::counts_fields/two_commas"});
  runner::check(one.status == exit_status::kPassed && one.out.contains("1 passed") &&
                    one.out.contains("counts_fields/two_commas"),
                "the row was not run alone:\n" + one.out);
}

runner::TestResult passes_alone() {
  return {};
}

SELFTEST_TEST()
void a_table_with_two_tests_of_one_name_or_out_of_order_does_not_start() {
  // A program's table is merged from its files' as the program starts; two tests in two files'
  // anonymous namespaces may share a name there, which no compiler sees.
  constexpr runner::SourceRange kOne{.file = "one.cpp", .line = 3};
  constexpr runner::SourceRange kTwo{.file = "two.cpp", .line = 5};
  const std::array twins{
      runner::TestCase{.name = "a::same", .run = &passes_alone, .location = kOne},
      runner::TestCase{.name = "a::same", .run = &passes_alone, .location = kTwo},
  };
  const std::array unsorted{
      runner::TestCase{.name = "b::later", .run = &passes_alone, .location = kOne},
      runner::TestCase{.name = "a::sooner", .run = &passes_alone, .location = kTwo},
  };
  const std::array<const char*, 2> args{"program", "--list"};
  runner::check(runner::run(twins, args) == exit_status::kUsage,
                "a table with two tests of one name was run");
  runner::check(runner::run(unsorted, args) == exit_status::kUsage,
                "a table out of name order was run");
  const std::array sorted{unsorted[1], unsorted[0]};
  runner::check(runner::run(sorted, args) == exit_status::kPassed,
                "the same tests in order were refused");
}

}  // namespace

constexpr auto kTable = runner::sorted_tests({
#include "checks/authoring_checks_table.inc"
});

}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
