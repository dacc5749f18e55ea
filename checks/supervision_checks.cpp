// The runner's supervision where the kernel hides a test's end from it: each way a program or a
// test can keep a test's end, or its orphans, from the runner, against each way the run can end,
// as a table whose rows run the supervision fixture.
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks/exit_status.hpp"
#include "checks/harness.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using namespace std::chrono_literals;

const std::string kSupervisionFixture = SUPERVISION_FIXTURE_PROGRAM;

#if defined(SELFTEST_THREAD_SANITIZER)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

/// How the run is driven once the test's helper is up.
enum class Drive {
  none,            ///< the run ends by itself
  two_interrupts,  ///< SIGINT twice to the runner, 200 ms apart
};

/// One way a test's end can be hidden, and what the run must say of it.
struct Row {
  std::string_view label;
  std::string_view program;  ///< SUPERVISE_PROGRAM
  std::string_view test;     ///< without "supervise::"
  std::vector<std::string> args;
  Drive drive;
  std::string_view outcome;   ///< "passed" or "failed"
  std::string_view says;      ///< in the test's output, or nothing
  std::string_view run_says;  ///< after the tests, or nothing
  bool helper_named_in_test;  ///< its helper is named in its report (else after the tests)
  int status;                 ///< the runner's exit status
  int runs = 1;               ///< how often the row is run (a race lost now and then)
};

constexpr std::string_view kExited = "test ended its process with exit status 3 before it finished";
constexpr std::string_view kAborted = "test killed by signal SIGABRT";
constexpr std::string_view kTimedOut = "test timed out after 2 s and was killed";
constexpr std::string_view kInterrupted = "test killed: the run was stopped by signal SIGINT";
constexpr std::string_view kLeftAfterKill = "did not end after it was killed";

std::vector<Row> rows() {
  const std::vector<std::string> timeout{"--timeout", "2"};
  return {
      // A tracer below the runner holds the test's ended process: it is ended, and named.
      {"a helper traces the test, which exits", "plain", "traced_by_its_helper_then_exits", timeout,
       Drive::none, "failed", kExited, "", true, exit_status::kFailed},
      // The runner is the tracer of a test that asked for it: it lets the test go on.
      {"the test asks to be traced, and passes",
       "plain",
       "asks_to_be_traced_then_passes",
       {},
       Drive::none,
       "passed",
       "",
       "",
       false,
       exit_status::kPassed},
      // A thread of the test's asked to be traced: its end holds the test's process.
      {"a thread of the test asks to be traced, and the test passes",
       "plain",
       "a_thread_asks_to_be_traced_then_the_test_passes",
       {},
       Drive::none,
       "passed",
       "",
       "",
       false,
       exit_status::kPassed},
      // The kernel's SIGTRAP after the traced test's exec is not passed on.
      {"the test asks to be traced, then execs",
       "plain",
       "asks_to_be_traced_then_execs",
       {},
       Drive::none,
       "failed",
       kExited,
       "",
       false,
       exit_status::kFailed},
      // A thread of the program's may take the SIGCHLD of the test's stop: it is let go all the
      // same, within a second. Not run under ThreadSanitizer, which defers a signal's handler
      // and, in a process forked from a program with a thread of its own, never runs it.
      {"the test asks to be traced while a program's signalfd takes SIGCHLD",
       "signalfd",
       "asks_to_be_traced_then_passes",
       {},
       Drive::none,
       "passed",
       "",
       "",
       false,
       exit_status::kPassed,
       kThreadSanitizer ? 0 : 3},
      // A thread of the program's takes SIGCHLD: the pidfd still says that the test ended.
      {"a program's signalfd takes SIGCHLD while a copy holds the pipes", "signalfd",
       "aborts_while_a_copy_holds_its_pipes", timeout, Drive::none, "failed", kAborted, "", true,
       exit_status::kFailed, 5},
      // Main has ended its thread: orphans go to the program's waiting thread.
      {"main ended its thread; the test's helper outside its group is orphaned",
       "main_leaves",
       "leaves_a_helper_outside_its_group_then_exits",
       {},
       Drive::none,
       "failed",
       kExited,
       "",
       false,
       exit_status::kFailed},
      // Without pidfds, SIGCHLD tells of each end, as before.
      {"no pidfds: a copy holds the pipes", "no_pidfds", "aborts_while_a_copy_holds_its_pipes",
       timeout, Drive::none, "failed", kAborted, "", true, exit_status::kFailed},
      {"no pidfds: the test's helper outside its group is orphaned",
       "no_pidfds",
       "leaves_a_helper_outside_its_group_then_exits",
       {},
       Drive::none,
       "failed",
       kExited,
       "",
       false,
       exit_status::kFailed},
      // Without pidfds a traced zombie stays hidden: the run gives up on it after its kill, and
      // still ends, by its timeout or by a second interrupt.
      {"no pidfds: a helper traces the test, which exits; timeout", "no_pidfds",
       "traced_by_its_helper_then_exits", timeout, Drive::none, "failed", kTimedOut, kLeftAfterKill,
       false, exit_status::kFailed},
      {"no pidfds: a helper traces the test, which exits; two interrupts",
       "no_pidfds",
       "traced_by_its_helper_then_exits",
       {},
       Drive::two_interrupts,
       "failed",
       kInterrupted,
       kLeftAfterKill,
       false,
       exit_status::killed_by(SIGINT)},
  };
}

/// What the run of `row` said otherwise than the row, a line for each difference.
std::vector<std::string> differences_in(const Row& row) {
  constexpr std::chrono::seconds kLimit{40};
  const std::string name = "supervise::" + std::string(row.test);
  std::vector<std::string> args{kSupervisionFixture, "--format", "json", "--show-output"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  args.insert(args.end(), {"--exact", name});
  ProcessOptions options{.environment = {"SUPERVISE_PROGRAM=" + std::string(row.program)},
                         .own_group = true,
                         .limit = kLimit};
  if (row.drive == Drive::two_interrupts) {
    options.cue = "a test's helper is up";
    options.drive = [](int pid, std::string_view) {
      std::this_thread::sleep_for(200ms);
      kill(pid, SIGINT);
      std::this_thread::sleep_for(200ms);
      kill(pid, SIGINT);
    };
  }
  const ProcessResult result = run_process(args, options);
  std::vector<std::string> differences;
  const auto differ = [&](bool same, const std::string& what) {
    if (!same) {
      differences.push_back(std::string(row.label) + ": " + what);
    }
  };
  if (result.overran) {
    differ(false, "the run did not end within " + std::to_string(kLimit.count()) + " s");
    return differences;
  }
  differ(result.status == row.status, "exit status " + std::to_string(result.status));
  const Report report = read_report("json", result.out);
  differ(report.says_outcome(name, row.outcome), "not " + std::string(row.outcome));
  const std::string output = report.output_of(name);
  differ(row.says.empty() || output.find(row.says) != std::string::npos,
         "its report does not say \"" + std::string(row.says) + "\"");
  differ(row.says == kTimedOut || output.find("timed out") == std::string::npos,
         "it is said to have timed out");
  differ(row.run_says.empty() || report.text().find(row.run_says) != std::string::npos,
         "\"" + std::string(row.run_says) + "\" is not said after the tests");
  for (const int helper : helpers_named_in(output)) {
    const std::string named = "process " + std::to_string(helper) + " (";
    const bool in_test = output.find("test leaked " + named) != std::string::npos;
    const bool after = report.text().find("stray " + named) != std::string::npos;
    differ(in_test || after, "its helper " + std::to_string(helper) + " is named nowhere");
    differ(!row.helper_named_in_test || in_test, "its helper is not named in its report");
    differ(!process_exists(helper), "its helper " + std::to_string(helper) + " outlived the run");
  }
  if (!differences.empty()) {
    differences.push_back(std::string(row.label) + ": the report:\n" + report.text() +
                          "\nstandard error:\n" + result.err.substr(0, 4096));
  }
  return differences;
}

SELFTEST_TEST()
void a_tests_end_hidden_by_the_kernel_is_seen_and_bounded() {
  std::string shown;
  for (const Row& row : rows()) {
    for (int run = 0; run < row.runs; ++run) {
      for (const std::string& difference : differences_in(row)) {
        shown += "\n" + difference;
      }
    }
  }
  runner::check(shown.empty(), "the runs said otherwise than the table:" + shown);
}

constexpr auto kChecks = runner::sorted_tests({
#include "checks/supervision_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
