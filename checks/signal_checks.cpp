// The promise about signals: whatever signal comes, at whatever moment of a run and with
// whatever action the program has for it, the run ends whole, its children with it, and the
// program keeps what is its own; a stop is a pause, and a closed console a SIGPIPE.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "checks/recorded_run.hpp"
#include "runner/check.hpp"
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
#include "runner/reports/format_common.hpp"
#include "runner/reports/text_encoding.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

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
      return Expected{.status = exit_status::killed_by(cell.signal),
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
    return Expected{.status = exit_status::killed_by(cell.signal),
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

/// Runs one cell; returns what is wrong with it, empty when nothing is.
std::string judge(const Cell& cell) {
  const ScratchFolder folder;
  const std::filesystem::path junit = folder.path() / "report.xml";
  const std::filesystem::path json = folder.path() / "report.jsonl";
  const Expected expected = expected_of(cell);
  std::vector<std::string> args{kSignalFixture, "--junit", junit.string(), "--json", json.string()};
  std::vector<std::string> environment{
      "SIGNAL_NUMBER=" + std::to_string(cell.signal),
      "SIGNAL_ACTION=" + std::string(action_name(cell.action)),
      std::string("SIGNAL_TEST_WAITS=") + (expected.tests_killed ? "long" : "short")};
  ProcessResult result;
  const auto send = [&](int pid, std::string_view /*err*/) { kill(pid, cell.signal); };
  bool tests_still_running = false;  // the reports' moment never came: sent while a test ran
  switch (cell.moment) {
    case Moment::before_the_run:
      environment.emplace_back("SIGNAL_BEFORE_RUN=1");
      args.insert(args.end(), {"--exact", "sig::passes"});
      result = run_process(args, {.environment = environment});
      break;
    case Moment::by_a_test:
      args.insert(args.end(), {"--exact", "sig::by_the_test_to_its_parent"});
      result = run_process(args, {.environment = environment});
      break;
    case Moment::during_a_test:
      args.insert(args.end(), {"--exact", "sig::during_a_test"});
      result = run_process(
          args,
          {.environment = environment, .own_group = true, .cue = "test is waiting", .drive = send});
      break;
    case Moment::while_files_are_written:
      args.insert(args.end(), {"--test-threads", "2", std::string(kFailingTests)});
      result = run_process(
          args, {.environment = environment,
                 .own_group = true,
                 .cue = "last test is over",
                 .drive = [&](int pid, std::string_view err) {
                   // Once no test's process is left below the runner (the other worker's test
                   // may end after the last one), every record has been read and every test
                   // reported: the runner is writing its reports.
                   const std::string children = "/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(pid) + "/children";
                   const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                   for (;;) {
                     std::ifstream listed(children);
                     std::string first;
                     if (listed && !(listed >> first)) {
                       break;  // listed, and empty
                     }
                     if (!listed || std::chrono::steady_clock::now() >= give_up) {
                       tests_still_running = true;
                       break;
                     }
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                   }
                   send(pid, err);
                 }});
      break;
  }
  if (result.status == exit_status::kActionUnavailable) {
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
  // A file that is missing reads as empty here, so that every cell is judged before the check
  // fails.
  const std::string junit_text = std::filesystem::exists(junit) ? read_file(junit) : "";
  const std::string json_text = std::filesystem::exists(json) ? read_file(json) : "";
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
    if (cell.moment == Moment::while_files_are_written &&
        (tests_still_running || junit_text.contains("test killed: the run was stopped"))) {
      complain("the signal came while a test still ran, not while the report files were written");
    }
  }
  const std::size_t entries = folder.names().size();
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
  const ProcessResult result = run_process(
      {kSignalFixture, "--timeout", "20", "--exact", "sig::aborts_leaving_a_helper"},
      {.environment = {"SIGNAL_NUMBER=" + std::to_string(SIGCHLD), "SIGNAL_ACTION=blocked"}});
  const auto took = std::chrono::steady_clock::now() - started;
  runner::check(
      result.status == exit_status::kFailed && result.out.contains("test killed by signal SIGABRT"),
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
        {kSignalFixture, "--exact", "sig::during_a_test"},
        {.environment = {"SIGNAL_NUMBER=" + std::to_string(SIGCHLD),
                         "SIGNAL_ACTION=" + std::string(row.action), "SIGNAL_TEST_WAITS=short",
                         "SIGNAL_PROGRAM_CHILD=1", "SIGNAL_FORK_DURING_RUN=1"}});
    const std::string name = "SIGCHLD " + std::string(row.action);
    for (const std::string& line : {"after the run: " + std::string(row.after_run),
                                    "the program's own child: " + std::string(row.own_child),
                                    std::string("the program's fork had the program's actions")}) {
      if (!result.err.contains(line)) {
        wrong += name + ": \"" + line + "\" is missing\n";
      }
    }
    if (result.status != exit_status::kPassed) {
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
    const ProcessResult result =
        run_process({kSignalFixture, "--format", std::string(row.format), "--isolation",
                     std::string(row.isolation), "--junit", junit.string(), "--json", json.string(),
                     "--test-threads", "1", "--exact", "sig::passes_once_told", "sig::was_ignored"},
                    {.environment = {"SIGNAL_GO_FILE=" + go},
                     .closed_output = ClosedOutput{
                         .cue = "test is waiting", .go_file = go, .socket = row.socket}});
    std::remove(go.c_str());
    if (result.status != exit_status::killed_by(SIGPIPE)) {
      wrong += name + ": exit status " + std::to_string(result.status) + "\n";
    }
    if (!std::filesystem::exists(junit) || !std::filesystem::exists(json) ||
        !read_file(junit).ends_with("</testsuite>\n") ||
        !read_file(json).contains("\"event\":\"run_finished\"")) {
      wrong += name + ": a report file is not whole\n";
    }
    const std::size_t entries = folder.names().size();
    if (entries != 2) {
      wrong += name + ": " + std::to_string(entries) + " entries in the reports' folder\n";
    }
  }
  runner::check(wrong.empty(), wrong);
}

namespace {

/// The listing that the next test gives an undying child to its runner.
const UndyingChildListing* g_undying = nullptr;

runner::TestResult leaves_an_undying_stray() {
  g_undying->list_child();
  return {};
}

extern "C" void ignore_signal(int /*signal*/) {}

/// Sends SIGINT to this process a second after the first test is reported, from a thread started
/// only then, once the runner forks no more.
class LateInterrupter final : public runner::Reporter {
 public:
  ~LateInterrupter() override {
    if (interrupter_.joinable()) {
      interrupter_.join();
    }
  }
  void run_started(const runner::RunStart& /*start*/) override {}
  void test_started(const runner::TestCase& /*test*/) override {}
  void test_finished(const runner::TestReport& /*report*/) override {
    interrupter_ = std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      kill(getpid(), SIGINT);
    });
  }
  void test_not_run(const runner::TestCase& /*test*/, runner::StopReason /*why*/) override {}
  void run_finished(const runner::RunSummary& /*summary*/) override {}

 private:
  std::thread interrupter_;
};

SELFTEST_TEST()
void an_interrupt_during_the_final_sweep_stops_the_run() {
  // The test leaves a stray that no kill ends, so the final sweep waits its 2 s for it; the
  // interrupt comes a second after the test is reported, within the sweep (or, on a slow
  // machine, before it): either way the run must say that it was stopped by it.
  const UndyingChildListing listing(getpid());
  g_undying = &listing;
  const runner::ProcessRootForChecks fake(listing.root());
  // A handler of the check's own, which the runner's replaces while it runs: an interrupt that
  // came too late for the run must not end the check instead.
  struct sigaction quiet {};
  quiet.sa_handler = ignore_signal;
  struct sigaction previous {};
  sigaction(SIGINT, &quiet, &previous);
  constexpr std::array kStray{
      runner::TestCase{.name = "t::leaves_an_undying_stray", .run = leaves_an_undying_stray}};
  const std::vector<const runner::TestCase*> tests{kStray.data()};
  runner::RunSummary summary;
  {
    LateInterrupter reporter;
    const WatchedExecutor processes(runner::ProcessSettings{.processes = 1});
    summary =
        runner::run_tests(tests, runner::RunStart{.selected = 1}, false, *processes, reporter);
  }
  sigaction(SIGINT, &previous, nullptr);
  g_undying = nullptr;
  runner::check(summary.stop.signal == SIGINT,
                "an interrupt during the final sweep was dropped: the run was stopped by " +
                    std::to_string(summary.stop.signal));
}

std::atomic<int> g_interrupts_heard{0};

extern "C" void hear_interrupt(int /*signal*/) {
  g_interrupts_heard.fetch_add(1);
}

SELFTEST_TEST()
void an_interrupt_after_the_runs_last_look_takes_the_programs_course() {
  // The run has taken its last look at its signals (finish()) and is putting back the program's
  // handlers when an interrupt comes, handled on another thread of the program's: the race that
  // no run can be made to meet is driven here directly. The interrupt must reach the program's
  // own action once the watch is gone, not vanish with the watch.
  g_interrupts_heard = 0;
  struct sigaction program {};
  program.sa_handler = hear_interrupt;
  sigemptyset(&program.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &program, &previous);
  {
    base::Result<std::unique_ptr<runner::SignalWatch>> watch = runner::SignalWatch::start();
    runner::check(watch.has_value(), "no signal watch");
    std::atomic<bool> looked{false};
    std::thread other([&looked] {
      while (!looked.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      raise(SIGINT);  // this thread's own: it has the signal unblocked
    });
    runner::check((*watch)->finish() == 0, "an interrupt came before the last look");
    looked = true;
    other.join();
  }
  for (int waited = 0; g_interrupts_heard.load() == 0 && waited < 1000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sigaction(SIGINT, &previous, nullptr);
  runner::check(g_interrupts_heard.load() == 1,
                "the program heard " + std::to_string(g_interrupts_heard.load()) +
                    " interrupts, not the one that came after the run's last look");
}

SELFTEST_TEST()
void an_interrupt_ends_the_children_and_the_run() {
  for (std::string_view format : {"pretty", "junit"}) {
    const ProcessResult result =
        run_process({kCrashFixture, "--nocapture", "--format", std::string(format), "--exact",
                     "crash::hangs", "crash::passes"},
                    {.cue = "hanging in process ", .signal = SIGINT});
    expect_status(result, exit_status::killed_by(SIGINT), format);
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
  const ProcessResult result = run_process(
      {kCrashFixture, "--nocapture", "--timeout", "1", "--exact", "crash::hangs", "crash::passes"},
      {.ignored = {SIGINT}, .cue = "hanging in process ", .signal = SIGINT});
  expect_status(result, exit_status::kFailed, "SIGINT ignored");
  expect_in(result.out, "crash::hangs failed:\n    test timed out after 1 s and was killed",
            "SIGINT ignored");
  expect_in(result.out, "  ok       crash::passes\n", "SIGINT ignored");
}

/// Waits (5 s at most) until process `pid` is blocked in wait4(), the system call a shell waits
/// for its foreground command in, as /proc/PID/syscall tells; where that cannot be read, 200 ms.
void wait_until_waiting(int pid) {
  constexpr long kWait4 = 61;  // x86-64
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(path);
    long number = -1;
    if (!(in >> number)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    if (number == kWait4) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SELFTEST_TEST()
void an_interrupted_run_stops_a_shell_loop() {
  // Ctrl-C reaches the whole foreground group: the shell and the runner. The shell goes on with
  // its loop unless the runner ends by the signal itself.
  // The shell is interrupted only once it waits for the runner, as at a terminal: on a loaded
  // machine it may not have reached its wait when the test is up, and a shell that is not waiting
  // ends at once, before the runner has written its report.
  const ProcessResult result = run_process(
      {"/bin/bash", "-c",
       "for round in 1 2; do \"$0\" --nocapture --timeout 10 --exact crash::hangs; "
       "echo \"the loop went on after status $?\" >&2; done",
       kCrashFixture},
      {.own_group = true, .cue = "hanging in process ", .drive = [](int shell, std::string_view) {
         wait_until_waiting(shell);
         kill(-shell, SIGINT);
       }});
  expect_status(result, exit_status::killed_by(SIGINT), "a shell loop");
  runner::check(result.err.find("the loop went on") == std::string::npos,
                "the shell's loop went on after the interrupted run:\n" + result.err);
  // The report was complete before the runner ended.
  expect_in(result.out,
            "crash::hangs failed:\n    test killed: the run was stopped by signal SIGINT",
            "a shell loop");
  expect_in(result.out, "result: 0 passed, 1 failed", "a shell loop");
}

SELFTEST_TEST()
void a_closed_report_stream_ends_the_run_by_sigpipe_leaving_nothing() {
  // One test keeps a helper; the other passes once the report's reader has gone, so that its
  // report meets the closed pipe while the first is still running (until its 60 s timeout).
  for (std::string_view format : {"pretty", "json"}) {
    const ScratchFolder cues;
    const std::string go = cues.file("go");
    // A report file beside the closed console is put in place whole all the same.
    const ScratchFolder reports;
    const std::string junit = reports.file("report.xml");
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result =
        run_process({kContainmentFixture, "--format", std::string(format), "--nocapture",
                     "--test-threads", "2", "--timeout", "60", "--junit", junit, "--exact",
                     "contain::keeps_a_helper_until_ended", "contain::passes_once_told"},
                    {.environment = {"CONTAIN_GO_FILE=" + go},
                     .closed_output = ClosedOutput{.cue = "started helper ", .go_file = go}});
    std::remove(go.c_str());
    const std::string written = read_file(junit);
    const std::size_t entries = reports.names().size();
    runner::check(written.ends_with("</testsuite>\n") && entries == 1,
                  std::string(format) + ": the JUnit file is not whole and alone (" +
                      std::to_string(entries) + " entries):\n" + written);
    // The program dies with the runner; its own helper is this check's to end.
    const int own = first_pid_after(result.err, "the program's own helper is process ");
    if (own > 0) {
      kill(own, SIGKILL);
    }
    runner::check(
        result.status == exit_status::killed_by(SIGPIPE),
        std::string(format) + ": exit status " + std::to_string(result.status) + "\n" + result.err);
    expect_helpers_gone(
        ProcessResult{.status = 0, .out = result.err, .err = {}, .peak_memory_kib = 0}, 1, format);
    // Ended by the closed stream, not by the test's timeout (which would end it all the same).
    const auto took = std::chrono::steady_clock::now() - started;
    runner::check(took < std::chrono::seconds(30),
                  std::string(format) + ": the run went on after its report stream closed");
  }
}

/// The state letter of process `pid` in /proc/PID/stat ('T' when stopped), or '?' when unread.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

/// Waits up to 10 s for process `pid` to be in `state`; whether it got there.
bool reaches_state(int pid, char state) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_state(pid) != state) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

SELFTEST_TEST()
void a_stop_of_the_runner_stops_its_tests_and_their_time() {
  // The test runs a second of its own time, under a timeout of 2 s; stopped for 2 s beside the
  // runner, it would have run 3 s by the clock.
  bool runner_stopped = false;
  char test_state = '?';
  const ProcessResult result = run_process(
      {kContainmentFixture, "--nocapture", "--timeout", "2", "--exact",
       "contain::runs_a_second_in_steps"},
      {.own_group = true, .cue = "test process ", .drive = [&](int pid, std::string_view err) {
         int test = 0;
         const std::string_view cue = "test process ";
         const std::string_view digits = err.substr(err.find(cue) + cue.size());
         static_cast<void>(std::from_chars(digits.data(), digits.data() + digits.size(), test));
         kill(pid, SIGTSTP);
         runner_stopped = reaches_state(pid, 'T');
         std::this_thread::sleep_for(std::chrono::seconds(2));
         test_state = test > 0 ? process_state(test) : '?';
         kill(pid, SIGCONT);
       }});
  runner::check(runner_stopped, "the runner did not stop on SIGTSTP");
  runner::check(test_state == 'T', std::string("the test's process was in state ") + test_state +
                                       " while the runner was stopped, not T");
  expect_status(result, exit_status::kPassed, "the run");
  expect_in(result.out, "  ok       contain::runs_a_second_in_steps", "pretty");
}

SELFTEST_TEST()
void a_runner_started_with_sigtstp_ignored_is_not_stopped_by_it() {
  bool stopped = false;
  const ProcessResult result = run_process(
      {kContainmentFixture, "--nocapture", "--exact", "contain::runs_a_second_in_steps"},
      {.ignored = {SIGTSTP},
       .own_group = true,
       .cue = "test process ",
       .drive = [&](int pid, std::string_view) {
         kill(pid, SIGTSTP);
         const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         while (!stopped && std::chrono::steady_clock::now() < until) {
           stopped = process_state(pid) == 'T';
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         kill(pid, SIGCONT);
       }});
  runner::check(!stopped, "a runner that inherited SIGTSTP ignored was stopped by it");
  expect_status(result, exit_status::kPassed, "the run");
}

SELFTEST_TEST()
void a_test_that_stops_itself_is_said_and_ended_at_its_timeout() {
  const ProcessResult result = run_process(
      {kContainmentFixture, "--nocapture", "--timeout", "1", "--exact", "contain::stops_itself"});
  expect_status(result, exit_status::kFailed, "the run");
  expect_in(result.out, "  running  contain::stops_itself was stopped by signal SIGSTOP", "pretty");
  expect_in(result.out, "test timed out after 1 s", "pretty");
  // Continued with its SIGTERM, so that it ends in its grace period as a running test would.
  expect_in(result.err, "the stopped test got SIGTERM", "the test's standard error");
}

constexpr auto kChecks = runner::sorted_tests({
#include "checks/signal_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
