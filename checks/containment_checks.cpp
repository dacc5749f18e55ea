// The project's tests of how the runner contains a test's process tree: the helpers it leaves,
// its standard input, a flood of output and a hang that ignores SIGTERM, each run as a process
// and judged by its report and by what is left alive afterwards.
#include <dirent.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks/process.hpp"
#include "runner/check.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

const std::string kFixture = CONTAINMENT_FIXTURE_PROGRAM;
const std::string kFloodFixture = FLOOD_FIXTURE_PROGRAM;

/// The runner's peak memory while a test floods: the bound is 1 MiB a test, so 64 MiB leaves room
/// for the program and a sanitizer's runtime, and none for the 512 MiB written.
constexpr long kFloodMemoryLimitKib = 64L * 1024;

/// The runner's peak memory while failing tests write 1 MiB each, all of it kept for the report's
/// end: bounded by the run, not by the number of failures. The runner peaks at 8 to 12 MiB in the
/// plain builds and at up to 42 MiB under the sanitizers; one that held every failure's output in
/// memory goes past the bound in any run of more than about 52 of them (22 under
/// AddressSanitizer).
constexpr long kManyFailuresMemoryLimitKib = 64L * 1024;

constexpr std::array<std::string_view, 3> kFormats{"pretty", "json", "junit"};

ProcessResult run_fixture(std::string_view format, std::vector<std::string> args) {
  args.insert(args.begin(), {kFixture, "--format", std::string(format)});
  return run_process(args);
}

/// The ids after each "started helper " that the fixture's tests print.
std::vector<int> helpers_named_in(std::string_view text) {
  return pids_after(text, "started helper ");
}

void expect_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(text.find(part) != std::string_view::npos,
                std::string(label) + ": \"" + std::string(part) + "\" is missing from:\n" +
                    std::string(text.substr(0, 8192)));
}

void expect_not_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(text.find(part) == std::string_view::npos, std::string(label) + ": \"" +
                                                               std::string(part) + "\" is in:\n" +
                                                               std::string(text.substr(0, 8192)));
}

/// The process id after `cue` in `text`, or 0.
int pid_after(std::string_view text, std::string_view cue) {
  const std::size_t at = text.find(cue);
  int pid = 0;
  if (at != std::string_view::npos) {
    const char* digits = text.data() + at + cue.size();
    std::from_chars(digits, text.data() + text.size(), pid);
  }
  return pid;
}

/// The report read in a format that says the same in each: pretty as written, the others as
/// checks/read_report.py prints them.
std::string readable(std::string_view format, const ProcessResult& result) {
  return format == "pretty" ? result.out : read_report(format, result.out);
}

/// What `report` (as readable() gives it) shows of the test `name`'s output.
std::string section_of(std::string_view format, const std::string& report, std::string_view name) {
  const std::string start = std::string(name) + (format == "pretty" ? " failed:" : " output ");
  const std::size_t at = report.find(start);
  runner::check(at != std::string::npos, std::string(name) + " shows no output:\n" + report);
  const std::size_t end = report.find(format == "pretty" ? "  run it alone:" : "\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/// Every helper the run's tests started is gone once the runner has exited, whoever's it was.
void expect_helpers_gone(const ProcessResult& result, std::size_t expected,
                         std::string_view label) {
  const std::vector<int> helpers = helpers_named_in(result.out);
  runner::check(helpers.size() >= expected,
                std::string(label) + ": fewer helpers named than started:\n" + result.out);
  for (const int pid : helpers) {
    runner::check(!process_exists(pid),
                  std::string(label) + ": helper " + std::to_string(pid) + " outlived the run");
  }
}

SELFTEST_TEST()
void leaked_processes_fail_their_test_and_are_killed() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--show-output", "--test-threads", "1", "--exact", "contain::passes",
                             "contain::helper_ends_soon_after", "contain::leaks_helper_in_group",
                             "contain::leaks_helper_outside_group"});
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out);
    expect_helpers_gone(result, 2, format);
    const std::string report = readable(format, result);
    for (std::string_view leaker :
         {"contain::leaks_helper_in_group", "contain::leaks_helper_outside_group"}) {
      const std::string name(leaker);
      const std::size_t section = report.find(name + (format == "pretty" ? " failed:" : " output"));
      runner::check(section != std::string::npos, name + " is not reported failed:\n" + report);
      const std::string rest = report.substr(section);
      const std::vector<int> helpers = helpers_named_in(rest);
      runner::check(!helpers.empty(), name + " names no helper:\n" + rest);
      expect_in(
          rest,
          "test leaked process " + std::to_string(helpers.front()) + " (sleep), which was killed",
          std::string(format) + " " + name);
      if (format != "pretty") {
        // The leak is the cause that a machine report gives, as a failure of its own kind.
        expect_in(report,
                  name + " failure leak \"test leaked process " + std::to_string(helpers.front()) +
                      " (sleep), which was killed\"",
                  std::string(format) + " " + name);
      }
    }
    if (format == "pretty") {
      expect_in(report, "  ok       contain::helper_ends_soon_after\n", format);
      expect_in(report, "result: 2 passed, 2 failed", format);
    } else {
      expect_in(report, "contain::helper_ends_soon_after passed\n", format);
      expect_in(report, "passed=2 failed=2", format);
    }
  }
}

SELFTEST_TEST()
void standard_input_reads_as_empty() {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--nocapture"}}) {
    std::vector<std::string> args{kFixture, "--exact", "contain::reads_standard_input"};
    args.insert(args.end(), mode.begin(), mode.end());
    const ProcessResult result = run_process(args, "typed at the runner\n");
    runner::check(result.status == 0, "a test read the runner's standard input " +
                                          (mode.empty() ? std::string() : mode.front()) + ":\n" +
                                          result.out + result.err);
  }
}

SELFTEST_TEST()
void a_flood_keeps_its_head_and_tail_in_bounded_memory() {
  // 512 MiB, two lines of 11 bytes around it, less the 1 MiB kept.
  const std::string left_out = "[... 535822358 bytes of output left out here ...]";
  for (std::string_view format : kFormats) {
    const ProcessResult result = run_fixture(
        format,
        {"--show-output", "--exact", "contain::floods_and_fails", "contain::floods_and_passes"});
    runner::check(result.status == 1,
                  std::string(format) + ": exit status " + std::to_string(result.status));
    runner::check(result.peak_memory_kib < kFloodMemoryLimitKib,
                  std::string(format) + ": the runner peaked at " +
                      std::to_string(result.peak_memory_kib) + " KiB");
    const std::string report = readable(format, result);
    for (std::string_view test : {"contain::floods_and_fails", "contain::floods_and_passes"}) {
      const std::size_t start =
          report.find(std::string(test) + (format == "pretty" ? " " : " output "));
      runner::check(start != std::string::npos,
                    std::string(test) + " shows no output:\n" + report.substr(0, 4096));
      const std::size_t head = report.find("flood head", start);
      const std::size_t cut = report.find("bytes of output left out here", start);
      const std::size_t tail = report.find("flood tail", start);
      runner::check(head < cut && cut < tail && tail != std::string::npos,
                    std::string(format) + " " + std::string(test) +
                        ": not the head, the cut and the tail in that order");
    }
    expect_in(report, left_out, format);
    expect_in(report, "failed after the flood", format);
  }
}

SELFTEST_TEST()
void a_hang_that_ignores_sigterm_is_killed_with_its_helpers() {
  for (std::string_view format : kFormats) {
    const ProcessResult result = run_fixture(
        format,
        {"--timeout", "1", "--exact", "contain::hangs_ignoring_sigterm", "contain::passes"});
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out);
    expect_helpers_gone(result, 2, format);
    const std::string report = readable(format, result);
    expect_in(report, "test timed out after 1 s and was killed", format);
    expect_in(report, "test leaked process ", format);
    expect_in(report,
              format == "pretty" ? "  ok       contain::passes\n" : "contain::passes passed\n",
              format);
  }
}

SELFTEST_TEST()
void helpers_forked_from_threads_or_while_killed_are_all_ended() {
  for (std::string_view format : {"pretty", "json"}) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::forks_helpers_from_four_threads_as_it_returns",
                             "contain::leaves_a_helper_that_keeps_forking", "contain::passes"});
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out +
                                          result.err);
    expect_helpers_gone(result, 5, format);
    const std::string report = readable(format, result);
    const std::string threads =
        section_of(format, report, "contain::forks_helpers_from_four_threads_as_it_returns");
    const std::vector<int> helpers = helpers_named_in(threads);
    runner::check(helpers.size() == 4,
                  std::string(format) + ": not four helpers named:\n" + threads);
    for (const int pid : helpers) {
      expect_in(threads,
                "test leaked process " + std::to_string(pid) + " (sleep), which was killed",
                format);
    }
    static_cast<void>(section_of(format, report, "contain::leaves_a_helper_that_keeps_forking"));
    expect_not_in(report, format == "pretty" ? runner::kStrayProcessesHeading : "stray ", format);
  }
}

SELFTEST_TEST()
void the_programs_own_helper_outlives_the_run_unreported() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::aborts_leaving_a_helper",
                             "contain::leaks_helper_outside_group", "contain::passes"});
    // The fixture's main exits 3 when its own helper did not outlive the run.
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.err);
    const int own = pid_after(result.err, "the program's own helper is process ");
    runner::check(own > 0, "the fixture named no helper of its own:\n" + result.err);
    expect_not_in(result.out, "process " + std::to_string(own) + " (", format);
  }
}

SELFTEST_TEST()
void a_crash_leaves_nothing_below_the_program() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::aborts_leaving_a_helper"});
    // The fixture's main exits 4 when a process is left below it, alive or not yet reaped.
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.err);
    expect_helpers_gone(result, 1, format);
    const std::string report = readable(format, result);
    expect_in(report, "test killed by signal SIGABRT", format);
    const int helper = helpers_named_in(result.out).front();
    expect_in(report,
              "test leaked process " + std::to_string(helper) + " (sleep), which was killed",
              format);
  }
}

SELFTEST_TEST()
void a_test_sees_none_of_the_runners_descriptors() {
  // Two at a time: the second test is forked while the first one's pipes are open in the runner.
  const ProcessResult result = run_fixture(
      "pretty", {"--test-threads", "2", "--exact", "contain::sees_only_its_own_descriptors_1",
                 "contain::sees_only_its_own_descriptors_2"});
  runner::check(result.status == 0,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
}

SELFTEST_TEST()
void a_child_that_stays_after_its_result_is_killed() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::sends_a_result_and_stays", "contain::passes"});
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out);
    const std::string report = readable(format, result);
    expect_in(report,
              ", which ran contain::sends_a_result_and_stays, sent the test's result but did not "
              "end; it was killed",
              format);
  }
}

SELFTEST_TEST()
void a_test_is_reported_by_its_own_process_only() {
  // Each forks a child that leaves the test's body (returning, failing a check, or sending a
  // passing record of its own) and then fails on its own 200 ms later.
  constexpr std::array<std::string_view, 3> kForking{
      "contain::fails_after_its_forked_child_returns",
      "contain::fails_after_its_forked_childs_check_fails",
      "contain::fails_after_its_forked_child_sends_a_passing_record"};
  for (std::string_view format : {"pretty", "json"}) {
    std::vector<std::string> args{"--exact", "contain::passes"};
    args.insert(args.end(), kForking.begin(), kForking.end());
    const ProcessResult result = run_fixture(format, args);
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out +
                                          result.err);
    const std::string report = readable(format, result);
    for (std::string_view test : kForking) {
      const std::string section = section_of(format, report, test);
      expect_in(section, "the test's own failure", std::string(format) + " " + std::string(test));
    }
    // Each child ended as it left the test's body, said so, and ran nothing of the runner's.
    expect_in(section_of(format, report, kForking[0]),
              "forked by the test without exec, left the test's body (returned)", format);
    expect_in(section_of(format, report, kForking[1]), "its forked child ended with status 1",
              format);
    expect_in(report, format == "pretty" ? "result: 1 passed, 3 failed" : "passed=1 failed=3",
              format);
  }
}

SELFTEST_TEST()
void a_tests_exit_runs_none_of_the_programs_exit_handlers() {
  // The program's exit handler ends its own helper; the fixture's main exits 3 when its helper
  // did not outlive the run.
  const ProcessResult result =
      run_fixture("pretty", {"--exact", "contain::exits_with_status_3", "contain::passes"});
  runner::check(result.status == 1,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
  expect_in(result.out, "test ended its process with exit status 3 before it finished", "pretty");
}

SELFTEST_TEST()
void a_result_pipe_flooded_by_a_forked_child_fails_its_test_in_bounded_memory() {
  for (std::string_view format : kFormats) {
    const ProcessResult result = run_fixture(
        format, {"--exact", "contain::passes_after_its_forked_child_floods_the_result_pipe"});
    runner::check(result.status == 1, std::string(format) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out);
    runner::check(result.peak_memory_kib < kFloodMemoryLimitKib,
                  std::string(format) + ": the runner peaked at " +
                      std::to_string(result.peak_memory_kib) + " KiB");
    expect_in(readable(format, result),
              "the test's result pipe carried more than 4096 bytes: a process other than the "
              "test's own wrote into it",
              format);
  }
}

SELFTEST_TEST()
void a_program_thread_holding_locks_never_stops_a_test() {
  // A thread of the program is blocked in fgets (its FILE locked throughout), and another writes
  // lines through the runner without a pause, so that nearly every fork copies the line lock
  // held. A runner that flushed every stream around a fork would hang there; a child that waited
  // for a copied lock would hang until its timeout.
  // GCC 12's LeakSanitizer takes its allocator's lock for the leak check that ends every test:
  // a child forked while a thread of the program held it would wait there for ever, which is the
  // sanitizer's own hazard (later versions lock around a fork), not the runner's. The check of
  // the runner's locks runs without it.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer =
      std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0";
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    const ProcessResult result = run_process(
        {kFixture, "--timeout", "20", "--exact", "contain::writes_a_line", "contain::passes"}, {},
        {"CONTAIN_BLOCKED_READER=1", "CONTAIN_HAMMER_LINES=1", sanitizer});
    runner::check(result.status == 0, "run " + std::to_string(run) + ": exit status " +
                                          std::to_string(result.status) + "\n" + result.out);
  }
}

SELFTEST_TEST()
void a_closed_report_stream_ends_the_run_by_sigpipe_leaving_nothing() {
  // One test keeps a helper; the other passes once the report's reader has gone, so that its
  // report meets the closed pipe while the first is still running (until its 60 s timeout).
  for (std::string_view format : {"pretty", "json"}) {
    const std::string go = (std::filesystem::temp_directory_path() /
                            ("selftest-go-" + std::to_string(getpid()) + std::string(format)))
                               .string();
    std::remove(go.c_str());
    // A report file beside the closed console is put in place whole all the same.
    const std::filesystem::path reports =
        std::filesystem::temp_directory_path() /
        ("selftest-closed-" + std::to_string(getpid()) + std::string(format));
    std::filesystem::remove_all(reports);
    std::filesystem::create_directory(reports);
    const std::string junit = (reports / "report.xml").string();
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = run_process_closing_output(
        {kFixture, "--format", std::string(format), "--nocapture", "--test-threads", "2",
         "--timeout", "60", "--junit", junit, "--exact", "contain::keeps_a_helper_until_ended",
         "contain::passes_once_told"},
        ClosedOutput{.cue = "started helper ", .go_file = go}, {"CONTAIN_GO_FILE=" + go});
    std::remove(go.c_str());
    std::ifstream file(junit);
    const std::string written((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    const auto entries = std::distance(std::filesystem::directory_iterator(reports),
                                       std::filesystem::directory_iterator());
    std::filesystem::remove_all(reports);
    runner::check(written.ends_with("</testsuite>\n") && entries == 1,
                  std::string(format) + ": the JUnit file is not whole and alone (" +
                      std::to_string(entries) + " entries):\n" + written);
    // The program dies with the runner; its own helper is this check's to end.
    const int own = pid_after(result.err, "the program's own helper is process ");
    if (own > 0) {
      kill(own, SIGKILL);
    }
    runner::check(
        result.status == 128 + SIGPIPE,
        std::string(format) + ": exit status " + std::to_string(result.status) + "\n" + result.err);
    expect_helpers_gone(
        ProcessResult{.status = 0, .out = result.err, .err = {}, .peak_memory_kib = 0}, 1, format);
    // Ended by the closed stream, not by the test's timeout (which would end it all the same).
    const auto took = std::chrono::steady_clock::now() - started;
    runner::check(took < std::chrono::seconds(30),
                  std::string(format) + ": the run went on after its report stream closed");
  }
}

SELFTEST_TEST()
void the_programs_sigchld_handler_hears_of_its_own_child() {
  // The fixture's main exits 5 when its child ended during the run unheard by its handler.
  const ProcessResult result =
      run_fixture("pretty", {"--exact", "contain::ends_a_child_of_the_programs"});
  runner::check(result.status == 0,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
}

SELFTEST_TEST()
void a_test_starts_with_the_programs_signal_mask_and_sigpipe() {
  const std::vector<std::string> args{kFixture, "--exact",
                                      "contain::has_the_programs_signal_mask_and_sigpipe"};
  for (const std::vector<int>& ignored :
       {std::vector<int>{}, std::vector<int>{SIGPIPE}, std::vector<int>{SIGTSTP}}) {
    const ProcessResult result = run_process_interrupted(
        args, Interruption{.cue = {}, .signal = 0, .whole_group = false, .ignored = ignored});
    runner::check(result.status == 0,
                  (ignored.empty() ? std::string()
                                   : "signal " + std::to_string(ignored.front()) + " ignored: ") +
                      "exit status " + std::to_string(result.status) + "\n" + result.out);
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
  const ProcessResult result = run_process_driven(
      {kFixture, "--nocapture", "--timeout", "2", "--exact", "contain::runs_a_second_in_steps"},
      "test process ", [&](int pid, std::string_view err) {
        int test = 0;
        const std::string_view cue = "test process ";
        const std::string_view digits = err.substr(err.find(cue) + cue.size());
        static_cast<void>(std::from_chars(digits.data(), digits.data() + digits.size(), test));
        kill(pid, SIGTSTP);
        runner_stopped = reaches_state(pid, 'T');
        std::this_thread::sleep_for(std::chrono::seconds(2));
        test_state = test > 0 ? process_state(test) : '?';
        kill(pid, SIGCONT);
      });
  runner::check(runner_stopped, "the runner did not stop on SIGTSTP");
  runner::check(test_state == 'T', std::string("the test's process was in state ") + test_state +
                                       " while the runner was stopped, not T");
  runner::check(result.status == 0,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
  expect_in(result.out, "  ok       contain::runs_a_second_in_steps", "pretty");
}

SELFTEST_TEST()
void a_runner_started_with_sigtstp_ignored_is_not_stopped_by_it() {
  bool stopped = false;
  const ProcessResult result = run_process_driven(
      {kFixture, "--nocapture", "--exact", "contain::runs_a_second_in_steps"}, "test process ",
      [&](int pid, std::string_view) {
        kill(pid, SIGTSTP);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!stopped && std::chrono::steady_clock::now() < until) {
          stopped = process_state(pid) == 'T';
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGCONT);
      },
      {SIGTSTP});
  runner::check(!stopped, "a runner that inherited SIGTSTP ignored was stopped by it");
  runner::check(result.status == 0,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
}

SELFTEST_TEST()
void a_test_that_stops_itself_is_said_and_ended_at_its_timeout() {
  const ProcessResult result =
      run_fixture("pretty", {"--nocapture", "--timeout", "1", "--exact", "contain::stops_itself"});
  runner::check(result.status == 1,
                "exit status " + std::to_string(result.status) + "\n" + result.out + result.err);
  expect_in(result.out, "  running  contain::stops_itself was stopped by signal SIGSTOP", "pretty");
  expect_in(result.out, "test timed out after 1 s", "pretty");
  // Continued with its SIGTERM, so that it ends in its grace period as a running test would.
  expect_in(result.err, "the stopped test got SIGTERM", "the test's standard error");
}

/// How often `part` occurs in the file at `path`, read a piece at a time.
std::size_t occurrences_in_file(const std::string& path, std::string_view part) {
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::size_t count = 0;
  std::string piece(std::size_t{1} << 20, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    for (std::size_t at = window.find(part); at != std::string::npos;
         at = window.find(part, at + part.size())) {
      ++count;
    }
    // Keep what a match across the two pieces could start with.
    window.erase(0, window.size() - std::min(window.size(), part.size() - 1));
  }
  return count;
}

/// How many of the flood fixture's 1,000 tests this build runs (see checks/CMakeLists.txt), a
/// multiple of 10.
constexpr std::size_t kFloodTests = FLOOD_TESTS;
static_assert(kFloodTests % 10 == 0 && kFloodTests <= 1000);

/// The filters that select the first kFloodTests of the flood fixture's tests.
std::vector<std::string> flood_filters() {
  if (kFloodTests == 1000) {
    return {};
  }
  // The names run from fails_0000 to fails_0999: "fails_01" selects 0100 to 0199, "fails_004"
  // selects 0040 to 0049.
  std::vector<std::string> filters;
  const bool hundreds = kFloodTests % 100 == 0;
  const std::size_t step = hundreds ? 100 : 10;
  for (std::size_t first = 0; first < kFloodTests; first += step) {
    const std::string number = std::to_string(10000 + first).substr(1);  // four digits
    filters.push_back("fails_" + number.substr(0, hundreds ? 2 : 3));
  }
  return filters;
}

/// Each of the flood fixture's tests writes 1 MiB and fails; every failure's output is kept to the
/// end of the report in `format`. Under AddressSanitizer its quarantine of freed memory is kept
/// small: it would otherwise hold 256 MiB of the runner's freed buffers.
void expect_many_large_failures_in_bounded_memory(std::string_view format) {
  const std::vector<std::string> filters = flood_filters();
  const std::size_t tests = kFloodTests;
  std::vector<std::string> environment;
#if defined(SELFTEST_ADDRESS_SANITIZER)
  const char* options = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                        ":quarantine_size_mb=16");
#endif
  const std::string out =
      (std::filesystem::temp_directory_path() /
       ("selftest-flood-" + std::string(format) + "-" + std::to_string(getpid())))
          .string();
  {
    std::vector<std::string> args{kFloodFixture, "--format", std::string(format), "--test-threads",
                                  "2"};
    args.insert(args.end(), filters.begin(), filters.end());
    const ProcessResult result = run_process_into(args, out, environment);
    const std::string label = std::string(format) + " (" + std::to_string(tests) + " tests)";
    runner::check(result.status == 1, label + ": exit status " + std::to_string(result.status) +
                                          "\n" + result.err.substr(0, 4096));
    runner::check(
        result.peak_memory_kib < kManyFailuresMemoryLimitKib,
        label + ": the runner peaked at " + std::to_string(result.peak_memory_kib) + " KiB");
    // The check's message is also the failure's cause: once more in json (failure_message), twice
    // more in junit (the failure's message and its text).
    const std::size_t causes = format == "pretty" ? 1 : format == "json" ? 2 : 3;
    for (const auto& [part, copies] : {std::pair{"output of a failure begins", std::size_t{1}},
                                       std::pair{"output of a failure ends", std::size_t{1}},
                                       std::pair{"failed after its mebibyte", causes}}) {
      const std::size_t count = occurrences_in_file(out, part);
      runner::check(count == tests * copies, label + ": \"" + std::string(part) + "\" appears " +
                                                 std::to_string(count) + " times");
    }
    const std::string total = std::to_string(tests);
    const std::string summary = format == "pretty" ? "result: 0 passed, " + total + " failed"
                                : format == "json" ? "\"failed\":" + total
                                                   : "failures=\"" + total + "\"";
    runner::check(occurrences_in_file(out, summary) == 1, label + ": no \"" + summary + "\"");
  }
  std::remove(out.c_str());
}

SELFTEST_TEST()
void many_large_failures_keep_the_runner_in_bounded_memory_in_pretty() {
  expect_many_large_failures_in_bounded_memory("pretty");
}

SELFTEST_TEST()
void many_large_failures_keep_the_runner_in_bounded_memory_in_json() {
  expect_many_large_failures_in_bounded_memory("json");
}

SELFTEST_TEST()
void many_large_failures_keep_the_runner_in_bounded_memory_in_junit() {
  expect_many_large_failures_in_bounded_memory("junit");
}

/// The runs of the fixture that the rows of the shapes' table share, one per way to end its tests.
enum class ShapeRun {
  by_itself,  ///< the tests end by themselves
  stays,      ///< the tests send their records and stay
  timeout,    ///< --timeout 1
  interrupt,  ///< SIGINT to the runner's group once every test's helper is up
};

/// Where the helper that a test left is named.
enum class NamedIn {
  test,  ///< in that test's report: "test leaked process PID (...), which was killed"
  run,   ///< among the processes left running by tests, after the tests
};

/// One cell of process shapes × ends of a test: a fixture's test that leaves a helper of one
/// shape and ends one way, and what the run must say of it.
struct ShapeRow {
  std::string_view test;  ///< the fixture's test without "contain::", and the row's label
  ShapeRun run;
  std::string_view outcome;   ///< "passed" or "failed"
  std::string_view says;      ///< what the test's report says of its end, or nothing
  NamedIn named;              ///< where its helper is named
  std::string_view run_says;  ///< what is said of the test's process after the tests, or nothing
};

constexpr ShapeRun kByItself = ShapeRun::by_itself;
constexpr ShapeRun kStays = ShapeRun::stays;
constexpr ShapeRun kTimeout = ShapeRun::timeout;
constexpr ShapeRun kInterrupt = ShapeRun::interrupt;
constexpr NamedIn kInTest = NamedIn::test;
constexpr NamedIn kForRun = NamedIn::run;
constexpr std::string_view kPassed = "passed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCheckFailed = "the test's own check failed";
constexpr std::string_view kAborted = "test killed by signal SIGABRT";
constexpr std::string_view kExited = "test ended its process with exit status 3 before it finished";
constexpr std::string_view kTimedOut = "test timed out after 1 s and was killed";
constexpr std::string_view kInterrupted = "test killed: the run was stopped by signal SIGINT";
constexpr std::string_view kStayed = "sent the test's result but did not end; it was killed";

/// The shapes: a plain helper; one outside the test's group (a double fork with setsid); one
/// whose main thread ended while another runs on (its leader a zombie); a clone child with no exit
/// signal; a vfork child (after another that called exit()); a stopped one; and one that forks
/// all the while. Where the test's process ends by itself (a crash, an exit) before the runner
/// lists its tree, a helper outside its group is held to the run, as docs/containment.md says;
/// one left by a test that sent its record (and was reported then) is said after the tests with
/// the process that stayed.
constexpr std::array kShapeRows{
    // The test passes.
    ShapeRow{"plain_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"helper_outside_group_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"zombie_leader_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"clone_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"vfork_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"stopped_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    ShapeRow{"forking_helper_then_passes", kByItself, kFailed, "", kInTest, ""},
    // The test fails.
    ShapeRow{"plain_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"helper_outside_group_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"zombie_leader_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"clone_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"vfork_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"stopped_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    ShapeRow{"forking_helper_then_fails", kByItself, kFailed, kCheckFailed, kInTest, ""},
    // The test crashes.
    ShapeRow{"plain_helper_then_crashes", kByItself, kFailed, kAborted, kInTest, ""},
    ShapeRow{"helper_outside_group_then_crashes", kByItself, kFailed, kAborted, kForRun, ""},
    ShapeRow{"zombie_leader_helper_then_crashes", kByItself, kFailed, kAborted, kForRun, ""},
    ShapeRow{"clone_helper_then_crashes", kByItself, kFailed, kAborted, kInTest, ""},
    ShapeRow{"vfork_helper_then_crashes", kByItself, kFailed, kAborted, kInTest, ""},
    ShapeRow{"stopped_helper_then_crashes", kByItself, kFailed, kAborted, kInTest, ""},
    ShapeRow{"forking_helper_then_crashes", kByItself, kFailed, kAborted, kForRun, ""},
    // The test exits.
    ShapeRow{"plain_helper_then_exits", kByItself, kFailed, kExited, kInTest, ""},
    ShapeRow{"helper_outside_group_then_exits", kByItself, kFailed, kExited, kForRun, ""},
    ShapeRow{"zombie_leader_helper_then_exits", kByItself, kFailed, kExited, kForRun, ""},
    ShapeRow{"clone_helper_then_exits", kByItself, kFailed, kExited, kInTest, ""},
    ShapeRow{"vfork_helper_then_exits", kByItself, kFailed, kExited, kInTest, ""},
    ShapeRow{"stopped_helper_then_exits", kByItself, kFailed, kExited, kInTest, ""},
    ShapeRow{"forking_helper_then_exits", kByItself, kFailed, kExited, kForRun, ""},
    // The test times out.
    ShapeRow{"plain_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"helper_outside_group_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"zombie_leader_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"clone_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"vfork_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"stopped_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    ShapeRow{"forking_helper_then_times_out", kTimeout, kFailed, kTimedOut, kInTest, ""},
    // The test is interrupted.
    ShapeRow{"plain_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest, ""},
    ShapeRow{"helper_outside_group_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest,
             ""},
    ShapeRow{"zombie_leader_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest,
             ""},
    ShapeRow{"clone_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest, ""},
    ShapeRow{"vfork_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest, ""},
    ShapeRow{"stopped_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest, ""},
    ShapeRow{"forking_helper_then_is_interrupted", kInterrupt, kFailed, kInterrupted, kInTest, ""},
    // The test sends its record and stays.
    ShapeRow{"plain_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun, kStayed},
    ShapeRow{"helper_outside_group_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun,
             kStayed},
    ShapeRow{"zombie_leader_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun,
             kStayed},
    ShapeRow{"clone_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun, kStayed},
    ShapeRow{"vfork_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun, kStayed},
    ShapeRow{"stopped_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun,
             kStayed},
    ShapeRow{"forking_helper_then_sends_its_record_and_stays", kStays, kPassed, "", kForRun,
             kStayed},
};

/// A report as checks/read_report.py prints it, by test: its outcome and its output (as a JSON
/// string), and the lines said after the tests.
struct ReadReport {
  std::map<std::string, std::string, std::less<>> outcome;
  std::map<std::string, std::string, std::less<>> output;
  std::vector<std::string> strays;
};

ReadReport parse_read_report(std::string_view text) {
  ReadReport read;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    const std::string name(line.substr(0, space));
    const std::string_view rest = line.substr(space + 1);
    if (name == "stray") {
      read.strays.emplace_back(rest);
    } else if (rest.starts_with("output ")) {
      read.output[name] = rest.substr(std::string_view("output ").size());
    } else if (rest.starts_with("failure ")) {
      continue;  // the failure's kind and cause, which the output says in full
    } else {
      read.outcome[name] = rest;
    }
  }
  return read;
}

/// Whether a thread of process `pid` still runs: a process whose leader is a zombie lives on in
/// its other threads.
bool has_live_thread(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) {
    return false;
  }
  bool live = false;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') {
      std::ifstream in(tasks + "/" + entry->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      const std::size_t name_end = stat.rfind(')');
      live = live || (name_end != std::string::npos && name_end + 2 < stat.size() &&
                      stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X');
    }
  }
  closedir(directory);
  return live;
}

/// What the run said of `row` against what it must: a line for each difference, with the row's
/// label.
std::vector<std::string> differences_in(const ShapeRow& row, const ReadReport& report) {
  const std::string name = "contain::" + std::string(row.test);
  std::vector<std::string> differences;
  const auto differ = [&](bool same, const std::string& what) {
    if (!same) {
      differences.push_back(name + ": " + what);
    }
  };
  const auto outcome = report.outcome.find(name);
  const auto output = report.output.find(name);
  if (outcome == report.outcome.end() || output == report.output.end()) {
    differ(false, "no outcome or no output in the report");
    return differences;
  }
  const std::string& said = output->second;
  differ(outcome->second == row.outcome, "reported " + outcome->second);
  differ(row.says.empty() || said.find(row.says) != std::string::npos,
         "its report does not say \"" + std::string(row.says) + "\"");
  differ(said.find("the program's exit handler ran") == std::string::npos,
         "the program's exit handler ran in it");
  const std::vector<int> helpers = pids_after(said, "started helper ");
  if (helpers.size() != 1) {
    differ(false, "not one helper named");
  } else {
    const std::string helper = "process " + std::to_string(helpers.front()) + " (";
    const bool in_test = said.find("test leaked " + helper) != std::string::npos;
    const bool for_run = std::ranges::any_of(
        report.strays, [&](const std::string& stray) { return stray.starts_with(helper); });
    if (row.named == NamedIn::test) {
      differ(in_test, "its helper is not named in its report");
      differ(!for_run, "its helper is said after the tests");
    } else {
      differ(!in_test, "its helper is named in its report");
      differ(for_run, "its helper is not said after the tests");
    }
    std::vector<int> made = pids_after(said, "also started ");
    made.push_back(helpers.front());
    for (const int pid : made) {
      differ(!has_live_thread(pid), "process " + std::to_string(pid) + " outlived the run");
    }
  }
  if (!row.run_says.empty()) {
    const std::string line = "which ran " + name + ", " + std::string(row.run_says);
    differ(std::ranges::any_of(
               report.strays,
               [&](const std::string& stray) { return stray.find(line) != std::string::npos; }),
           "\"" + line + "\" is not said after the tests");
  }
  if (!differences.empty()) {
    differences.push_back(name + ": its output: " + said.substr(0, 1024));
  }
  return differences;
}

SELFTEST_TEST()
void every_shape_of_helper_is_ended_and_named_however_its_test_ends() {
  // One run of the fixture for each way its tests end, with all the shapes in it at once; an
  // interrupt reaches only the tests that run, so those all run together, as do the others where
  // they wait. A run that hangs is killed, and named. Every row is looked at before the check
  // fails, with a line for each difference.
  struct Run {
    ShapeRun run;
    std::string_view label;
  };
  constexpr std::array kRuns{
      Run{kByItself, "the tests that end by themselves"},
      Run{kStays, "the tests that send their records and stay"},
      Run{kTimeout, "the tests that time out"},
      Run{kInterrupt, "the interrupted tests"},
  };
  constexpr std::chrono::seconds kLimit{60};
  std::vector<std::string> differences;
  for (const Run& run : kRuns) {
    const std::string label(run.label);
    std::vector<std::string> names;
    for (const ShapeRow& row : kShapeRows) {
      if (row.run == run.run) {
        names.push_back("contain::" + std::string(row.test));
      }
    }
    std::vector<std::string> args{
        kFixture,         "--format",
        "json",           "--show-output",
        "--test-threads", run.run == kByItself ? "4" : std::to_string(names.size())};
    if (run.run == kTimeout) {
      args.insert(args.end(), {"--timeout", "1"});
    }
    args.emplace_back("--exact");
    args.insert(args.end(), names.begin(), names.end());
    const ProcessResult result =
        run.run == kInterrupt
            ? run_process_interrupted(args, Interruption{.cue = "a shape's test is up",
                                                         .signal = SIGINT,
                                                         .whole_group = true,
                                                         .ignored = {},
                                                         .cue_count = names.size(),
                                                         .limit = kLimit})
            : run_process_within(args, kLimit);
    if (result.overran) {
      for (const std::string& name : names) {
        differences.push_back(name + ": its run did not end within " +
                              std::to_string(kLimit.count()) + " s, and was killed");
      }
      continue;
    }
    const ReadReport report = parse_read_report(read_report("json", result.out));
    for (const ShapeRow& row : kShapeRows) {
      if (row.run == run.run) {
        std::ranges::move(differences_in(row, report), std::back_inserter(differences));
      }
    }
    // The fixture's main exits 3 when its own helper did not outlive the run, and 4 when a
    // process is left below it; an interrupted one ends by the signal before it can look.
    const int expected = run.run == kInterrupt ? 128 + SIGINT : 1;
    if (result.status != expected) {
      differences.push_back(label + ": exit status " + std::to_string(result.status) + ", not " +
                            std::to_string(expected) + "\n" + result.err.substr(0, 4096));
    }
  }
  std::string shown;
  for (const std::string& difference : differences) {
    shown += "\n" + difference;
  }
  runner::check(differences.empty(), "the runs said otherwise than the table:" + shown);
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/containment_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
