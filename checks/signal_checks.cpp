// The project's tests of how a run ends whatever signal comes: every signal whose default action
// ends a process, with each action a program may have for it, at each moment of a run. Each cell
// runs the signal fixture and judges the exit status, the report files and what is left alive.
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks/process.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

const std::string kFixture = SIGNAL_FIXTURE_PROGRAM;

/// The fixture's status when the action asked for cannot be had (a sanitizer handles the signal).
constexpr int kActionUnavailable = 77;

/// What the program does with the signal, set before the run.
enum class Action { by_default, ignored, handled, blocked };

/// When the signal comes.
enum class Moment {
  before_the_run,           ///< the program sends it to itself just before it calls the runner
  during_a_test,            ///< another process sends it to the runner while a test runs
  by_a_test,                ///< a test sends it to its parent, the runner
  while_files_are_written,  ///< sent once the last test is over, as the report files are written
};

struct Cell {
  int signal;
  Action action;
  Moment moment;
};

std::string_view action_name(Action action) {
  switch (action) {
    case Action::by_default:
      return "default";
    case Action::ignored:
      return "ignored";
    case Action::handled:
      return "handled";
    case Action::blocked:
      return "blocked";
  }
  return "?";
}

std::string_view moment_name(Moment moment) {
  switch (moment) {
    case Moment::before_the_run:
      return "before the run";
    case Moment::during_a_test:
      return "during a test";
    case Moment::by_a_test:
      return "sent by a test to its parent";
    case Moment::while_files_are_written:
      return "while the report files are written";
  }
  return "?";
}

std::string signal_name(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal);
}

std::string label(const Cell& cell) {
  return signal_name(cell.signal) + " " + std::string(action_name(cell.action)) + ", " +
         std::string(moment_name(cell.moment));
}

/// Every signal whose default action ends a process and that a process can catch (SIGKILL
/// cannot be, and ends the runner outright): the real-time signals at both ends and one between.
std::vector<int> every_ending_signal() {
  return {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,  SIGABRT,      SIGBUS,  SIGFPE,  SIGUSR1,
          SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,  SIGSTKFLT,    SIGXCPU, SIGXFSZ, SIGVTALRM,
          SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
}

/// Whether a sanitizer's runtime may handle the faults in this build (AddressSanitizer does).
#if defined(SELFTEST_ADDRESS_SANITIZER) || defined(SELFTEST_THREAD_SANITIZER)
constexpr bool kSanitizerHoldsFaults = true;
#else
constexpr bool kSanitizerHoldsFaults = false;
#endif

/// Whether `signal` may report a fault of a process's own code.
bool is_fault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
         signal == SIGTRAP || signal == SIGSYS || signal == SIGABRT;
}

/// The failing tests whose output keeps the runner writing its report files after the last test:
/// each writes 1 MiB, and the last of them says when it is over. A sanitizer's or the coverage
/// build writes slower, and takes fewer for the same while.
#if defined(SIGNAL_FEW_FAILURES)
constexpr std::string_view kFailingTests = "sig::fails_2";  // sig::fails_20 to sig::fails_23
constexpr int kFailures = 4;
#else
constexpr std::string_view kFailingTests = "sig::fails_";
constexpr int kFailures = 24;
#endif

/// The interrupts the runner holds as its own whatever the program does with them.
bool owned_by_the_runner(int signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

/// What a cell must show.
struct Expected {
  int status = 0;
  bool files_whole = true;               ///< both report files are in place and parse
  bool tests_killed = false;             ///< the test that met the signal was killed by it
  std::optional<std::string> after_run;  ///< the fixture's line after a run that returned
};

Expected expected_of(const Cell& cell) {
  const bool failing_tests = cell.moment == Moment::while_files_are_written;
  const int tests_status = failing_tests ? 1 : 0;
  if (cell.moment == Moment::before_the_run) {
    if (cell.action == Action::by_default) {
      return Expected{.status = 128 + cell.signal,
                      .files_whole = false,
                      .tests_killed = false,
                      .after_run = {}};
    }
    // The program's own business before the run; given back to it, still pending, after.
    return Expected{
        .status = tests_status,
        .files_whole = true,
        .tests_killed = false,
        .after_run =
            "after the run: pending=" + std::to_string(cell.action == Action::blocked ? 1 : 0) +
            " handled=" + std::to_string(cell.action == Action::handled ? 1 : 0) +
            " blocked=" + std::to_string(cell.action == Action::blocked ? 1 : 0)};
  }
  const bool taken = cell.action == Action::by_default ||
                     (owned_by_the_runner(cell.signal) && cell.action != Action::ignored);
  if (taken) {
    return Expected{.status = 128 + cell.signal,
                    .files_whole = true,
                    .tests_killed = !failing_tests,
                    .after_run = {}};
  }
  return Expected{
      .status = tests_status,
      .files_whole = true,
      .tests_killed = false,
      .after_run =
          "after the run: pending=" + std::to_string(cell.action == Action::blocked ? 1 : 0) +
          " handled=" + std::to_string(cell.action == Action::handled ? 1 : 0) +
          " blocked=" + std::to_string(cell.action == Action::blocked ? 1 : 0)};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The ids after each "started helper " on the fixture's standard error.
std::vector<int> helpers_named_in(std::string_view text) {
  return pids_after(text, "started helper ");
}

/// A scratch folder for one cell's report files, removed when it goes.
class ScratchFolder {
 public:
  ScratchFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("selftest-signals-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directory(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Runs one cell; returns what is wrong with it, empty when nothing is.
std::string judge(const Cell& cell) {
  const ScratchFolder folder;
  const std::filesystem::path junit = folder.path() / "report.xml";
  const std::filesystem::path json = folder.path() / "report.jsonl";
  const Expected expected = expected_of(cell);
  std::vector<std::string> args{kFixture, "--junit", junit.string(), "--json", json.string()};
  std::vector<std::string> environment{
      "SIGNAL_NUMBER=" + std::to_string(cell.signal),
      "SIGNAL_ACTION=" + std::string(action_name(cell.action)),
      std::string("SIGNAL_TEST_WAITS=") + (expected.tests_killed ? "long" : "short")};
  ProcessResult result;
  const auto send = [&](int pid, std::string_view /*err*/) { kill(pid, cell.signal); };
  switch (cell.moment) {
    case Moment::before_the_run:
      environment.emplace_back("SIGNAL_BEFORE_RUN=1");
      args.insert(args.end(), {"--exact", "sig::passes"});
      result = run_process(args, {}, environment);
      break;
    case Moment::by_a_test:
      args.insert(args.end(), {"--exact", "sig::by_the_test_to_its_parent"});
      result = run_process(args, {}, environment);
      break;
    case Moment::during_a_test:
      args.insert(args.end(), {"--exact", "sig::during_a_test"});
      result = run_process_driven(args, "test is waiting", send, {}, environment);
      break;
    case Moment::while_files_are_written:
      args.insert(args.end(), {"--test-threads", "2", std::string(kFailingTests)});
      result = run_process_driven(
          args, "last test is over",
          [&](int pid, std::string_view err) {
            // The last test has written its cue and is failing: its record is on its way.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            send(pid, err);
          },
          {}, environment);
      break;
  }
  if (result.status == kActionUnavailable) {
    // Only a sanitizer's runtime, which handles the faults itself, may hold a signal's action:
    // anything else is a cell that did not run, and fails.
    if (cell.action == Action::by_default && kSanitizerHoldsFaults && is_fault(cell.signal)) {
      return {};
    }
    return label(cell) + ": the fixture could not have the action asked for\n  standard error: " +
           result.err.substr(0, 2000);
  }
  std::string wrong;
  const auto complain = [&](const std::string& what) { wrong += "\n  " + what; };
  if (result.status != expected.status) {
    complain("exit status " + std::to_string(result.status) + ", expected " +
             std::to_string(expected.status));
  }
  const std::string junit_text = read_file(junit);
  const std::string json_text = read_file(json);
  if (expected.files_whole) {
    if (!junit_text.ends_with("</testsuite>\n")) {
      complain("the JUnit file is not whole: \"" + junit_text.substr(0, 200) + "\"");
    }
    if (!json_text.contains("\"event\":\"run_finished\"")) {
      complain("the JSON Lines file is not whole: \"" + json_text.substr(0, 200) + "\"");
    }
    const std::string stopped = "the run was stopped by signal " + signal_name(cell.signal);
    if (expected.tests_killed && !junit_text.contains(stopped)) {
      complain("the JUnit file does not say \"" + stopped + "\"");
    }
    const std::string failures = "failures=\"" + std::to_string(kFailures) + "\"";
    if (cell.moment == Moment::while_files_are_written && !junit_text.contains(failures)) {
      complain("the JUnit file does not hold the " + std::to_string(kFailures) + " failures");
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  if (entries != (expected.files_whole ? 2U : 0U)) {
    complain(std::to_string(entries) + " entries in the reports' folder");
  }
  if (expected.after_run && !result.err.contains(*expected.after_run)) {
    complain("\"" + *expected.after_run + "\" is missing");
  }
  if (!expected.after_run && result.err.contains("after the run:")) {
    complain("the run returned to the program instead of ending by its signal");
  }
  for (const int helper : helpers_named_in(result.err)) {
    if (process_exists(helper)) {
      kill(helper, SIGKILL);
      complain("helper " + std::to_string(helper) + " outlived the run");
    }
  }
  if (!wrong.empty()) {
    wrong = label(cell) + ":" + wrong + "\n  standard error: " + result.err.substr(0, 2000);
  }
  return wrong;
}

/// Runs every cell of `cells` and fails with every cell that is wrong.
void judge_all(const std::vector<Cell>& cells) {
  std::string wrong;
  for (const Cell& cell : cells) {
    if (const std::string cell_wrong = judge(cell); !cell_wrong.empty()) {
      wrong += cell_wrong + "\n";
    }
  }
  runner::check(wrong.empty(), wrong);
}

}  // namespace

SELFTEST_TEST()
void every_ending_signal_ends_the_run_whole() {
  // A signal at its default action, from a test or from outside, while a test runs: the run
  // ends as on an interrupt, its reports whole, nothing left, and then by that signal.
  std::vector<Cell> cells;
  for (const int signal : every_ending_signal()) {
    for (const Moment moment : {Moment::by_a_test, Moment::during_a_test}) {
      cells.push_back(Cell{.signal = signal, .action = Action::by_default, .moment = moment});
    }
  }
  judge_all(cells);
}

namespace {

/// Every action a program may have for `signal`, at each moment of a run.
void judge_each_action_at_each_moment(int signal) {
  std::vector<Cell> cells;
  for (const Action action :
       {Action::by_default, Action::ignored, Action::handled, Action::blocked}) {
    for (const Moment moment : {Moment::before_the_run, Moment::during_a_test, Moment::by_a_test,
                                Moment::while_files_are_written}) {
      cells.push_back(Cell{.signal = signal, .action = action, .moment = moment});
    }
  }
  judge_all(cells);
}

}  // namespace

// One interrupt the runner holds as its own, two it takes only at their default action, and
// SIGPIPE, which only the runner's own write turns into a closed console; one test each, so that
// they run side by side.
SELFTEST_TEST()
void each_action_at_each_moment_of_a_run_with_sigint() {
  judge_each_action_at_each_moment(SIGINT);
}

SELFTEST_TEST()
void each_action_at_each_moment_of_a_run_with_sigpipe() {
  judge_each_action_at_each_moment(SIGPIPE);
}

SELFTEST_TEST()
void each_action_at_each_moment_of_a_run_with_sigrtmin() {
  judge_each_action_at_each_moment(SIGRTMIN);
}

SELFTEST_TEST()
void each_action_at_each_moment_of_a_run_with_sigusr1() {
  judge_each_action_at_each_moment(SIGUSR1);
}

SELFTEST_TEST()
void a_program_that_blocks_sigchld_hears_of_its_tests_at_once() {
  // A program built on sigwait() or signalfd blocks SIGCHLD (and its interrupts) in every thread.
  // A test that aborts while its helper holds its output open is seen ending by SIGCHLD alone:
  // the runner receives it all the same, and gives the program back its mask.
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result =
      run_process({kFixture, "--timeout", "20", "--exact", "sig::aborts_leaving_a_helper"}, {},
                  {"SIGNAL_NUMBER=" + std::to_string(SIGCHLD), "SIGNAL_ACTION=blocked"});
  const auto took = std::chrono::steady_clock::now() - started;
  runner::check(result.status == 1 && result.out.contains("test killed by signal SIGABRT"),
                "exit status " + std::to_string(result.status) + ":\n" + result.out);
  runner::check(took < std::chrono::seconds(10),
                "the test's end was seen only at its timeout:\n" + result.out);
  runner::check(result.err.contains(" blocked=1"),
                "the program's mask was not given back:\n" + result.err);
  for (const int helper : helpers_named_in(result.err)) {
    runner::check(!process_exists(helper),
                  "helper " + std::to_string(helper) + " outlived the run");
  }
}

SELFTEST_TEST()
void the_programs_own_children_are_its_own_during_a_run() {
  // A child of the program's ends during a run: where the program reads SIGCHLD itself (blocked),
  // the signal is pending for it after the run and the child waits to be reaped; where it has
  // the kernel reap its children (SIGCHLD ignored), none is left waiting; at the default, it
  // waits for the program. A thread of the program's that forks during the run gives its child
  // the program's actions, not the runner's.
  struct Row {
    std::string_view action;
    std::string_view after_run;
    std::string_view own_child;
  };
  constexpr std::array kRows{
      Row{"blocked", "pending=1 handled=0 blocked=1", "ended, to be reaped"},
      Row{"ignored", "pending=0 handled=0 blocked=0", "reaped already"},
      Row{"default", "pending=0 handled=0 blocked=0", "ended, to be reaped"},
  };
  std::string wrong;
  for (const Row& row : kRows) {
    const ProcessResult result = run_process(
        {kFixture, "--exact", "sig::during_a_test"}, {},
        {"SIGNAL_NUMBER=" + std::to_string(SIGCHLD), "SIGNAL_ACTION=" + std::string(row.action),
         "SIGNAL_TEST_WAITS=short", "SIGNAL_PROGRAM_CHILD=1", "SIGNAL_FORK_DURING_RUN=1"});
    const std::string name = "SIGCHLD " + std::string(row.action);
    for (const std::string& line : {"after the run: " + std::string(row.after_run),
                                    "the program's own child: " + std::string(row.own_child),
                                    std::string("the program's fork had the program's actions")}) {
      if (!result.err.contains(line)) {
        wrong += name + ": \"" + line + "\" is missing\n";
      }
    }
    if (result.status != 0) {
      wrong += name + ": exit status " + std::to_string(result.status) + "\n";
    }
    if (!wrong.empty()) {
      wrong += "  standard error: " + result.err.substr(0, 2000) + "\n";
    }
  }
  runner::check(wrong.empty(), wrong);
}

SELFTEST_TEST()
void a_closed_console_leaves_whole_report_files() {
  // The console's reader goes after the first line (`| head -n 1`) while a test runs; what the
  // runner writes next meets the closed pipe: the test's end, or an ignored test's line. The
  // report files are in place before the runner ends by SIGPIPE, in every format and mode.
  struct Row {
    std::string_view format;
    std::string_view isolation;
    bool socket = false;  ///< the console is a socket, whose closing reads as a hang-up
  };
  // (Terse writes its first line break only at the end: nothing is left to meet the pipe.)
  constexpr std::array kRows{
      Row{"pretty", "process"}, Row{"json", "process"},         Row{"pretty", "thread"},
      Row{"json", "thread"},    Row{"pretty", "process", true}, Row{"json", "thread", true},
  };
  std::string wrong;
  for (const Row& row : kRows) {
    const std::string name = std::string(row.format) + " in " + std::string(row.isolation) +
                             " mode" + (row.socket ? ", to a socket" : "");
    const ScratchFolder folder;
    const std::filesystem::path junit = folder.path() / "report.xml";
    const std::filesystem::path json = folder.path() / "report.jsonl";
    const std::string go = (folder.path() / "go").string();
    const ProcessResult result = run_process_closing_output(
        {kFixture, "--format", std::string(row.format), "--isolation", std::string(row.isolation),
         "--junit", junit.string(), "--json", json.string(), "--test-threads", "1", "--exact",
         "sig::passes_once_told", "sig::was_ignored"},
        ClosedOutput{.cue = "test is waiting", .go_file = go, .socket = row.socket},
        {"SIGNAL_GO_FILE=" + go});
    std::remove(go.c_str());
    if (result.status != 128 + SIGPIPE) {
      wrong += name + ": exit status " + std::to_string(result.status) + "\n";
    }
    if (!read_file(junit).ends_with("</testsuite>\n") ||
        !read_file(json).contains("\"event\":\"run_finished\"")) {
      wrong += name + ": a report file is not whole\n";
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      ++entries;
    }
    if (entries != 2) {
      wrong += name + ": " + std::to_string(entries) + " entries in the reports' folder\n";
    }
  }
  runner::check(wrong.empty(), wrong);
}

namespace {

constexpr auto kTable = runner::sorted_tests({
#include "checks/signal_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
