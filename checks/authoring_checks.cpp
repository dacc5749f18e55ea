// The runner's aids to writing tests, judged from outside through a program of such tests: a test
// that requires its process to end in a given way passes by that end and by no other.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "checks/exit_status.hpp"
#include "checks/harness.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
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

constexpr std::array kRequiredEnds{
    Judged{"aborts_as_required", "passed"},
    Judged{"exits_3_as_required", "passed"},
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
};

SELFTEST_TEST()
void a_required_end_passes_by_that_end_alone() {
  // Each test of the fixture at once, in a report that carries each cause.
  const ProcessResult result =
      run_process({kAuthoringFixture, "--format", "json", "--timeout", "30"});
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
  runner::check(report.counts(2, kRequiredEnds.size() - 2),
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

}  // namespace

constexpr auto kTable = runner::sorted_tests({
#include "checks/authoring_checks_table.inc"
});

}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
