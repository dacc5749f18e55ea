// The promise of the reports: each outcome said alike in every format and isolation mode, the
// run's exit status, a test's output kept and shown, and the report files whole wherever their
// paths lead.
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
#include "checks/recorded_run.hpp"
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

SELFTEST_TEST()
void text_encoding_cases() {
  struct Case {
    std::string_view label;
    std::string_view text;
    std::string_view json;
    std::string_view xml;
  };
  constexpr std::array cases{
      Case{"plain", "ok", R"("ok")", "ok"},
      Case{"quotes and backslash", R"(say "hi" \ 'x')", R"("say \"hi\" \\ 'x'")",
           "say &quot;hi&quot; \\ &apos;x&apos;"},
      Case{"markup", "<a & b>", R"("<a & b>")", "&lt;a &amp; b&gt;"},
      Case{"line breaks and tab", "1\n2\r\t", R"("1\n2\r\t")", "1&#10;2&#13;&#9;"},
      Case{"other control characters", "\x01\x1b\x7f", R"("\u0001\u001b\u007f")",
           "\\x01\\x1B\\x7F"},
      Case{"valid UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82",
           "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      Case{"a stray byte",
           "a\xff"
           "b",
           "\"a\xef\xbf\xbd"
           "b\"",
           "a\xef\xbf\xbd"
           "b"},
      Case{"a truncated sequence", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"",
           "\xef\xbf\xbd\xef\xbf\xbd"},
      Case{"an overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"",
           "\xef\xbf\xbd\xef\xbf\xbd"},
      Case{"an encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
           "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      Case{"past U+10FFFF", "\xf4\x90\x80\x80",
           "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
           "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    runner::check(runner::json_string(c.text) == c.json,
                  std::string(c.label) + ": JSON " + runner::json_string(c.text));
    runner::check(runner::xml_text(c.text) == c.xml,
                  std::string(c.label) + ": XML " + runner::xml_text(c.text));
  }
}

runner::TestResult writes_and_passes() {
  runner::write_line("a line");
  return {};
}
runner::TestResult fails_with_text() {
  return std::unexpected(std::string("it failed"));
}
runner::TestResult sleeps() {
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  return {};
}

constexpr std::array kRunTable{
    runner::TestCase{.name = "t::fails", .run = fails_with_text},
    runner::TestCase{.name = "t::ignored", .run = fails_with_text, .ignored = true},
    runner::TestCase{.name = "t::writes", .run = writes_and_passes},
};

SELFTEST_TEST()
void both_executors_report_the_same_events() {
  const std::vector<std::string> expected{
      "run_started 3",
      "test_started t::fails",
      "test_finished t::fails failed [it failed\n]",
      "test_finished t::ignored ignored []",
      "test_started t::writes",
      "test_finished t::writes passed [a line\n]",
      "run_finished 1 1 1",
  };
  const std::unique_ptr<runner::Executor> threads = runner::make_thread_executor(1, false);
  const std::vector<std::string> in_threads = events_of(*threads, kRunTable);
  runner::check(in_threads == expected, "the thread executor reported:\n" + joined(in_threads));
  const WatchedExecutor processes(runner::ProcessSettings{.processes = 1});
  const std::vector<std::string> in_processes = events_of(*processes, kRunTable);
  runner::check(in_processes == expected,
                "the process executor reported:\n" + joined(in_processes));
}

SELFTEST_TEST()
void no_test_starts_once_the_failure_limit_is_reached() {
  // The ignored test after the failure stays ignored; the test that would run is not run.
  const std::vector<std::string> expected{
      "run_started 3",
      "test_started t::fails",
      "test_finished t::fails failed [it failed\n]",
      "test_finished t::ignored ignored []",
      "test_not_run t::writes max_fail",
      "run_finished 0 1 1 not_run 1",
  };
  const std::unique_ptr<runner::Executor> threads = runner::make_thread_executor(1, false);
  const std::vector<std::string> in_threads = events_of(*threads, kRunTable, 1);
  runner::check(in_threads == expected, "the thread executor reported:\n" + joined(in_threads));
  const WatchedExecutor processes(runner::ProcessSettings{.processes = 1});
  const std::vector<std::string> in_processes = events_of(*processes, kRunTable, 1);
  runner::check(in_processes == expected,
                "the process executor reported:\n" + joined(in_processes));
  // A limit not reached changes nothing.
  const std::vector<std::string> unlimited = events_of(*threads, kRunTable, 2);
  runner::check(unlimited.back() == "run_finished 1 1 1",
                "a limit of 2 stopped the run:\n" + joined(unlimited));
}

SELFTEST_TEST()
void a_long_test_is_reported_while_it_runs() {
  constexpr std::array kSleeper{runner::TestCase{.name = "t::sleeps", .run = sleeps}};
  const WatchedExecutor processes(runner::ProcessSettings{
      .processes = 1, .limits = {.notice_interval = std::chrono::milliseconds(100)}});
  const std::vector<std::string> events = events_of(*processes, kSleeper);
  // The test takes at least 350 ms, so it is reported at 100, 200 and 300 ms; a slow machine may
  // add later notices, never fewer.
  std::vector<std::string> expected{"run_started 1", "test_started t::sleeps"};
  for (int elapsed = 100; expected.size() + 2 < events.size(); elapsed += 100) {
    expected.push_back("test_still_running t::sleeps " + std::to_string(elapsed));
  }
  expected.emplace_back("test_finished t::sleeps passed []");
  expected.emplace_back("run_finished 1 0 0");
  runner::check(events.size() >= 7 && events == expected,
                "a test of 350 ms reported:\n" + joined(events));
}

struct BoundCase {
  std::string_view label;
  std::vector<std::string_view> appends;  ///< in order, into a text that keeps 4 + 4 bytes
  std::string kept;
};

SELFTEST_TEST()
void bounded_text_cases() {
  const std::string cut5 = runner::left_out_line(5);
  const std::vector<BoundCase> cases{
      {"nothing", {}, ""},
      {"within the head", {"abc"}, "abc"},
      {"head and tail exactly", {"abcd", "efgh"}, "abcdefgh"},
      {"one append past both", {"abcdefghijklm"}, "abcd\n" + cut5 + "jklm"},
      {"byte by byte",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"},
       "abcd\n" + cut5 + "jklm"},
      {"the ring wraps", {"abcdef", "gh", "ijk", "lm"}, "abcd\n" + cut5 + "jklm"},
      {"a line break ends the head", {"abc\n", "efghijklm"}, "abc\n" + cut5 + "jklm"},
      // An append of at least a tail's size while the tail holds bytes: those bytes are left
      // out too.
      {"a large append over a partial tail",
       {"abcdef", "ghijklmnop"},
       "abcd\n" + runner::left_out_line(8) + "mnop"},
      {"a large append over a wrapped ring",
       {"abcdefghij", "klmnopqrst"},
       "abcd\n" + runner::left_out_line(12) + "qrst"},
  };
  for (const BoundCase& bound : cases) {
    runner::BoundedText text(4, 4);
    for (std::string_view part : bound.appends) {
      text.append(part);
    }
    const std::string kept = text.take();
    runner::check(kept == bound.kept,
                  std::string(bound.label) + ": kept \"" + kept + "\", not \"" + bound.kept + "\"");
    runner::check(text.take().empty(), std::string(bound.label) + ": take() did not empty it");
  }
}

SELFTEST_TEST()
void kept_outputs_come_back_whole_in_bounded_memory() {
  const std::string large(std::size_t{1024} * 1024, 'x');
  runner::KeptOutputs file;
  std::vector<std::size_t> handles;
  handles.reserve(40);
  for (int i = 0; i < 40; ++i) {
    handles.push_back(file.keep(std::to_string(i) + large));
  }
  handles.push_back(file.keep(""));
  runner::check(file.bytes_in_memory() == 0,
                "kept outputs are held in memory: " + std::to_string(file.bytes_in_memory()));
  for (int i = 0; i < 40; ++i) {
    runner::check(file.text(handles[static_cast<std::size_t>(i)]) == std::to_string(i) + large,
                  "output " + std::to_string(i) + " did not come back whole");
  }
  runner::check(file.text(handles.back()).empty(), "an empty output came back with text");

  // Where no file can be made: whole within the budget, then a share of each with the count.
  runner::KeptOutputs memory;
  memory.refuse_file_for_check();
  handles.clear();
  for (int i = 0; i < 40; ++i) {
    handles.push_back(memory.keep(std::to_string(i) + large));
  }
  runner::check(memory.text(handles.front()) == "0" + large, "the first output was cut");
  const std::string share = memory.text(handles.back());
  runner::check(
      share.starts_with("39xxx") && share.size() < 3 * runner::KeptOutputs::kShareBytes &&
          share.find(runner::left_out_line(
              large.size() + 2 - 2 * runner::KeptOutputs::kShareBytes)) != std::string::npos,
      "the last output is not its share with the count of what was left out");
  runner::check(
      memory.bytes_in_memory() <= runner::KeptOutputs::kMemoryBudget +
                                      std::size_t{40} * 3 * runner::KeptOutputs::kShareBytes,
      "kept outputs past the budget: " + std::to_string(memory.bytes_in_memory()));
}

/// Whether `cause` is `line` cut as a cause is cut: a start of it, then the count of the rest
/// (" [... 812 bytes more]"), within the limit and short of it by no more than the count takes.
bool is_cut_from(std::string_view cause, std::string_view line) {
  constexpr std::size_t kCountRoom = 40;  // " [... ", twenty digits, " bytes more]"
  const std::size_t note = cause.rfind(" [... ");
  return note != std::string_view::npos && note <= line.size() &&
         cause.size() <= runner::kCauseLimit && cause.size() + kCountRoom > runner::kCauseLimit &&
         line.starts_with(cause.substr(0, note)) &&
         cause.substr(note) == " [... " + std::to_string(line.size() - note) + " bytes more]";
}

SELFTEST_TEST()
void a_cause_is_one_bounded_line_of_the_failures_text() {
  struct Case {
    std::string_view label;
    std::string text;
    std::string cause;
  };
  const std::string at_the_limit(runner::kCauseLimit, 'z');
  const std::array cases{
      Case{"a line", "a.cpp:7: rows must be nonzero", "a.cpp:7: rows must be nonzero"},
      Case{"the first of several lines", "a.cpp:7: the runner reported:\r\nrun_started 3\n",
           "a.cpp:7: the runner reported:"},
      Case{"a blank first line", " \t\nthe rest", "test failed"},
      Case{"nothing", "", "test failed"},
      Case{"a line at the limit", at_the_limit, at_the_limit},
  };
  for (const Case& c : cases) {
    const std::string cause = runner::cause_line(c.text);
    runner::check(cause == c.cause, std::string(c.label) + ": the cause is \"" +
                                        cause.substr(0, 200) + "\" (" +
                                        std::to_string(cause.size()) + " bytes)");
  }
  // A line past the limit is cut, with the count of the rest; cut once, it is never cut again (in
  // process mode the runner takes the cause that the test's process cut).
  for (const std::size_t size : {runner::kCauseLimit + 1, std::size_t{1024} * 1024}) {
    const std::string line(size, 'x');
    const std::string cause = runner::cause_line(line + "\nmore");
    runner::check(is_cut_from(cause, line),
                  std::to_string(size) + " bytes: cut as \"..." +
                      cause.substr(cause.size() - std::min<std::size_t>(cause.size(), 60)) +
                      "\" in " + std::to_string(cause.size()) + " bytes");
    runner::check(runner::cause_line(cause) == cause,
                  std::to_string(size) + " bytes: a cause was cut again");
  }
  // A test that could not finish is JUnit's error; a check that did not hold, its failure.
  using runner::FailureKind;
  for (const FailureKind kind : {FailureKind::crash, FailureKind::exit, FailureKind::timeout,
                                 FailureKind::interrupt, FailureKind::runner}) {
    runner::check(runner::failure_is_error(kind),
                  std::string(runner::failure_kind_name(kind)) + " is not an error");
  }
  for (const FailureKind kind : {FailureKind::none, FailureKind::check, FailureKind::leak}) {
    runner::check(!runner::failure_is_error(kind),
                  std::string(runner::failure_kind_name(kind)) + " is an error");
  }
}

/// The line of `report` (as read_report() prints it) that starts with `start`, without it; empty
/// when there is none.
std::string line_after(std::string_view report, std::string_view start) {
  const std::size_t at = report.find(start);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::size_t from = at + start.size();
  return std::string(report.substr(from, report.find('\n', from) - from));
}

/// A failed check is the cause of its test's failure in JUnit and JSON Lines, whatever the test's
/// output holds around its message: the test's process sends the cause, and the output, which
/// anything the test started writes into, is never read for it.
SELFTEST_TEST()
void a_failure_is_charged_to_the_check_that_failed() {
  constexpr std::string_view kCheck = R"(check "containment_fixture.cpp:N: )";
  struct Row {
    std::string_view label;
    std::string_view test;
    bool in_threads;  ///< whether it runs in thread mode too (its output reaches no capture there)
    /// What its output holds in process mode around the check's message (with the line number
    /// left out), which shows that the row tries what it means to.
    std::string shown;
    std::string cause;  ///< as read_report.py prints it, with the line number left out
  };
  const std::string kOwnCause = std::string(kCheck) + "the check that failed the test\"";
  const std::array rows{
      Row{"a check after 8 KiB without a line break", "contain::fails_after_a_long_unbroken_line",
          true, std::string(1024, 'x') + "containment_fixture.cpp:N: the check that failed",
          kOwnCause},
      Row{"a check after a progress note without a line break",
          "contain::fails_after_unfinished_progress", true,
          "progress 50% containment_fixture.cpp:N: the check that failed", kOwnCause},
      Row{"a helper that writes a check's line after the check",
          "contain::fails_before_its_helper_writes_a_check_line", false,
          R"(the check that failed the test\nspoof.cpp:9: not the reason\n)", kOwnCause},
      Row{"a check, then a leaked helper", "contain::plain_helper_then_fails", false,
          R"(the test's own check failed\ntest leaked process )",
          std::string(kCheck) + "the test's own check failed\""},
  };
  for (const std::string_view mode : kIsolationModes) {
    for (const Row& row : rows) {
      if (mode == "thread" && !row.in_threads) {
        continue;
      }
      const ScratchFolder dir;
      const ProcessResult result = run_process(
          command(kContainmentFixture,
                  in_mode(mode, {"--junit", dir.file("report.xml"), "--json",
                                 dir.file("report.jsonl"), "--exact", std::string(row.test)})));
      for (const auto& [format, file] :
           {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
        const std::string label =
            std::string(mode) + " " + std::string(format) + ": " + std::string(row.label);
        expect_status(result, exit_status::kFailed, label);
        const std::string read = without_line_numbers(
            read_report(format, read_file(dir.file(file))).text(), "containment_fixture.cpp:");
        if (mode == "process") {
          expect_in(line_after(read, std::string(row.test) + " output "), row.shown, label);
        }
        const std::string cause = line_after(read, std::string(row.test) + " failure ");
        runner::check(cause == row.cause, label + ": the cause is " + cause.substr(0, 300));
      }
    }
  }
}

/// A check's message longer than a cause carries is cut, with the count of the rest, alike in
/// both modes: in process mode it came in the test's record, which holds all of it that a report
/// carries.
SELFTEST_TEST()
void a_long_check_message_is_cut_in_its_cause() {
  constexpr std::string_view kTest = "contain::fails_with_a_long_message";
  for (const std::string_view mode : kIsolationModes) {
    const ScratchFolder dir;
    const ProcessResult result = run_process(command(
        kContainmentFixture,
        in_mode(mode, {"--json", dir.file("report.jsonl"), "--exact", std::string(kTest)})));
    const std::string label(mode);
    expect_status(result, exit_status::kFailed, label);
    const std::string read = read_report("json", read_file(dir.file("report.jsonl"))).text();
    // The output holds the whole message: "containment_fixture.cpp:LINE: yyy...\n", quoted.
    std::string line = line_after(read, std::string(kTest) + " output \"");
    runner::check(line.ends_with(R"(\n")") && line.find('\\') == line.size() - 3,
                  label + ": the output is not the message's one line: " + line.substr(0, 300));
    line.resize(line.size() - 3);
    runner::check(line.size() > runner::kCauseLimit + 1000,
                  label + ": the message is not longer than a cause");
    const std::string cause = line_after(read, std::string(kTest) + " failure ");
    runner::check(cause.starts_with("check \"") && cause.ends_with('"') &&
                      is_cut_from(std::string_view(cause).substr(7, cause.size() - 8), line),
                  label + ": the cause is " + cause.substr(0, 60) + "..." +
                      cause.substr(std::max<std::size_t>(cause.size(), 60) - 60));
  }
}

SELFTEST_TEST()
void exit_status_follows_the_outcomes() {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view summary;
  };
  const std::array cases{
      Case{{"--exact", "fixture::passes"}, exit_status::kPassed, "1 passed, 0 failed, 0 ignored"},
      Case{{"--exact", "fixture::fails"}, exit_status::kFailed, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::returns_error"},
           exit_status::kFailed,
           "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::throws"}, exit_status::kFailed, "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::expected_failure"},
           exit_status::kPassed,
           "1 passed, 0 failed, 0 ignored"},
      Case{{"--exact", "fixture::unexpected_pass"},
           exit_status::kFailed,
           "0 passed, 1 failed, 0 ignored"},
      Case{{"--exact", "fixture::ignored"}, exit_status::kPassed, "0 passed, 0 failed, 1 ignored"},
      Case{{"--ignored"}, exit_status::kPassed, "1 passed, 0 failed, 0 ignored, 9 filtered out"},
      Case{{"--include-ignored", "ignored"}, exit_status::kPassed, "1 passed, 0 failed, 0 ignored"},
      Case{{"--no-tests", "warn", "nothing matches this"},
           exit_status::kPassed,
           "0 passed, 0 failed, 0 ignored, 10 filtered out"},
      Case{{"passes", "fails"}, exit_status::kFailed, "1 passed, 1 failed, 0 ignored"},
  };
  for (std::string_view mode : kIsolationModes) {
    for (const Case& c : cases) {
      const std::string label = std::string(mode) + " " + c.args.back();
      const ProcessResult result = run_process(command(kRunnerFixture, in_mode(mode, c.args)));
      expect_status(result, c.status, label);
      expect_in(result.out, c.summary, label);
    }
  }
}

SELFTEST_TEST()
void output_is_shown_for_failed_tests_only() {
  for (std::string_view mode : kIsolationModes) {
    const std::string label = std::string(mode) + ": ";
    const ProcessResult result = run_process(
        command(kRunnerFixture, in_mode(mode, {"--test-threads", "1", "passes", "fails",
                                               "returns_error", "throws", "unexpected_pass"})));
    expect_status(result, exit_status::kFailed, label + "captured run");
    runner::check(result.err.empty(), label + "captured output reached stderr:\n" + result.err);
    expect_in(without_line_numbers(result.out),
              "fixture::fails failed:\n    runner_fixture.cpp:N: fixture check failed\n"
              "  run it alone: " +
                  kRunnerFixture + " --exact fixture::fails\n",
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

    const ProcessResult shown = run_process(
        command(kRunnerFixture, in_mode(mode, {"--show-output", "--exact", "fixture::passes"})));
    expect_in(shown.out, "fixture::passes passed and wrote:\n    passing test output\n",
              label + "--show-output");

    const ProcessResult direct = run_process(
        command(kRunnerFixture, in_mode(mode, {"--nocapture", "--exact", "fixture::passes",
                                               "fixture::fails", "fixture::returns_error"})));
    expect_status(direct, exit_status::kFailed, label + "--nocapture");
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
    const ProcessResult pair =
        run_process(command(kRunnerFixture, in_mode(mode, {"--test-threads", "2", "rendezvous"})));
    expect_status(pair, exit_status::kPassed, label + ": two at a time");
    expect_in(pair.out, "2 passed, 0 failed, 0 ignored, 8 filtered out", label + ": two at a time");

    const ProcessResult all =
        run_process(command(kRunnerFixture, in_mode(mode, {"--test-threads", "4"})));
    expect_status(all, exit_status::kFailed, label + ": four at a time");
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
    const ProcessResult self =
        run_process(command(kSelftest, in_mode(mode, {"--test-threads", "3"})));
    expect_status(self, exit_status::kPassed, label + ": the self-test three at a time");
    expect_in(self.out, "3 passed, 0 failed, 0 ignored, 0 filtered out",
              label + ": three at a time");
  }
}

SELFTEST_TEST()
void colour_only_when_asked_for_in_human_formats() {
  const ProcessResult always =
      run_process({kRunnerFixture, "--color", "always", "passes", "fails"});
  expect_in(always.out, "\x1b[32mok     \x1b[0m", "--color always");
  expect_in(always.out, "\x1b[31mFAILED \x1b[0m", "--color always");
  const ProcessResult piped = run_process({kRunnerFixture, "passes", "fails"});
  expect_not_in(piped.out, "\x1b[", "--color auto into a file");
  // script(1) gives the fixture a terminal as its standard output.
  const ProcessResult terminal = run_process(
      {"/usr/bin/script", "-qec", kRunnerFixture + " --exact fixture::passes", "/dev/null"});
  expect_in(terminal.out, "\x1b[32mok     \x1b[0m", "--color auto on a terminal");
  const ProcessResult json =
      run_process({kRunnerFixture, "--color", "always", "--format", "json", "fails"});
  expect_not_in(json.out, "\x1b[", "--color always with json");
}

SELFTEST_TEST()
void terse_prints_a_mark_per_test() {
  const ProcessResult terse =
      run_process({kRunnerFixture, "-q", "--test-threads", "1", "--skip", "rendezvous"});
  expect_status(terse, exit_status::kFailed, "-q");
  runner::check(terse.out.starts_with("F.Fi.FFF\n"), "-q printed:\n" + terse.out);
  expect_in(terse.out, "fixture::fails failed:", "-q");
  expect_in(terse.out, "2 passed, 5 failed, 1 ignored, 2 filtered out", "-q");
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
      const ProcessResult result = run_process(
          command(kRunnerFixture, in_mode(mode, {"--show-output", "--skip", "rendezvous",
                                                 "--format", std::string(format.name)})));
      expect_status(result, exit_status::kFailed, label);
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
    const ProcessResult quiet =
        run_process({kRunnerFixture, "--format", std::string(format), "passes"});
    expect_not_in(read_fixture_report(format, quiet.out), "fixture::passes output", format);
  }

  const ProcessResult self = run_process({kSelftest, "--format", "junit"});
  expect_status(self, exit_status::kPassed, "the self-test in junit");
  expect_in(read_fixture_report("junit", self.out), "tests 3\n", "the self-test in junit");
  expect_in(read_fixture_report("junit", self.out), "passed=3 failed=0 ignored=0", "junit");
}

SELFTEST_TEST()
void json_listing_locates_every_test() {
  const ProcessResult self = run_process({kSelftest, "--list", "--format", "json"});
  expect_status(self, exit_status::kPassed, "json listing");
  const std::string listed = read_fixture_report("listing", self.out);
  runner::check(listed == std::string(kBenchmarkTest) + " runs\n" + std::string(kBindingTest) +
                              " runs\n" + std::string(kMlpTest) + " runs\n",
                "the json listing read as:\n" + listed);
  expect_in(self.out, "tests/binding_order_test.cpp\"", "json listing");
  const ProcessResult fixture =
      run_process({kRunnerFixture, "--list", "--format", "json", "ignored"});
  runner::check(read_fixture_report("listing", fixture.out) == "fixture::ignored ignored\n",
                "an ignored test is not listed as ignored:\n" + fixture.out);
}

SELFTEST_TEST()
void report_files_are_whole_after_a_crash_and_an_interrupt() {
  // A run in which tests crash, exit and fail: both files beside the console's report.
  {
    const ScratchFolder dir;
    const ProcessResult crashed = run_process(
        {kCrashFixture, "--junit", dir.file("report.xml"), "--json", dir.file("report.jsonl"),
         "--exact", "crash::aborts", "crash::dereferences_null", "crash::exits_3", "crash::passes",
         "crash::writes_then_aborts"});
    expect_status(crashed, exit_status::kFailed, "crashing tests");
    expect_in(crashed.out, "result: 1 passed, 4 failed", "crashing tests");
    runner::check(dir.names() == std::vector<std::string>{"report.jsonl", "report.xml"},
                  "the directory holds more or less than the two reports");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, read_file(dir.file(name)));
      for (std::string_view line :
           {"tests 5\n", "crash::aborts failed\n", "crash::writes_then_aborts failed\n",
            "crash::passes passed\n", "passed=1 failed=4 ignored=0\n"}) {
        expect_in(read, line, std::string(kind) + " after crashes");
      }
    }
  }
  // An interrupted run: the test that ran on is killed, the one after it never starts.
  {
    const ScratchFolder dir;
    const ProcessResult interrupted =
        run_process({kCrashFixture, "--nocapture", "--test-threads=1", "--junit",
                     dir.file("report.xml"), "--json", dir.file("report.jsonl"), "--exact",
                     "crash::aborts", "crash::hangs", "crash::passes"},
                    {.cue = "hanging in process ", .signal = SIGINT});
    expect_status(interrupted, exit_status::killed_by(SIGINT), "an interrupt");
    runner::check(dir.names() == std::vector<std::string>{"report.jsonl", "report.xml"},
                  "the directory holds more or less than the two reports");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, read_file(dir.file(name)));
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
    const ScratchFolder dir;
    const ProcessResult stopped = run_process(
        {kRunnerFixture, "--fail-fast", "--test-threads", "1", "--junit", dir.file("report.xml"),
         "--json", dir.file("report.jsonl"), "fails", "passes", "ignored"});
    expect_status(stopped, exit_status::kFailed, "--fail-fast");
    for (const auto& [kind, name] :
         {std::pair{"junit", "report.xml"}, std::pair{"json", "report.jsonl"}}) {
      const std::string read = read_fixture_report(kind, read_file(dir.file(name)));
      runner::check(read ==
                        "tests 3\nfixture::fails failed\nfixture::fails failure check "
                        "\"runner_fixture.cpp:N: fixture check failed\"\nfixture::fails output "
                        "\"runner_fixture.cpp:N: fixture check failed\\n\"\n"
                        "fixture::ignored ignored\nfixture::passes not_run\n"
                        "passed=0 failed=1 ignored=1 not_run=1\n",
                    std::string(kind) + " after --fail-fast read as:\n" + read);
    }
    expect_in(read_file(dir.file("report.xml")),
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

/// sticky/r.xml, a file of a third user's in a sticky directory of another user's: which of the
/// two may replace it depends on who runs.
void third_users_file_in_other_users_sticky_directory(const std::string& dir) {
  make_directory(dir + "/sticky", 01777);
  give_to(dir + "/sticky", kOtherUser);
  write_text(dir + "/sticky/r.xml", "another user's report\n");
  give_to(dir + "/sticky/r.xml", kThirdUser);
}

constexpr std::array kPathCases{
    PathCase{"a new file", nullptr, "--junit r.xml", Launch::plain, exit_status::kPassed, "r.xml",
             Holds::report, "", false},
    PathCase{"an existing file",
             +[](const std::string& dir) { write_text(dir + "/r.xml", "an older report\n"); },
             "--junit r.xml", Launch::plain, exit_status::kPassed, "r.xml", Holds::report, "",
             false},
    // Replaced as mv replaces it: the directory's permission decides, for root and others.
    PathCase{"a read-only file",
             +[](const std::string& dir) { write_text(dir + "/r.xml", "read only\n", 0444); },
             "--junit r.xml", Launch::plain, exit_status::kPassed, "r.xml", Holds::report, "",
             false},
    PathCase{"a FIFO that a process reads: written to directly",
             +[](const std::string& dir) {
               runner::check(mkfifo((dir + "fifo").c_str(), 0644) == 0, "cannot make a FIFO");
             },
             "--junit fifo", Launch::fifo_read, exit_status::kPassed, "read.xml", Holds::report, "",
             false},
    PathCase{"a FIFO that no process reads",
             +[](const std::string& dir) {
               runner::check(mkfifo((dir + "fifo").c_str(), 0644) == 0, "cannot make a FIFO");
             },
             "--junit fifo", Launch::plain, exit_status::kUsage, "fifo", Holds::unchanged,
             "cannot write the report file 'fifo': it is a FIFO that no process reads", false},
    PathCase{"a directory", +[](const std::string& dir) { make_directory(dir + "/sub", 0755); },
             "--junit sub", Launch::plain, exit_status::kUsage, "sub", Holds::unchanged,
             "cannot write the report file 'sub': it is a directory", false},
    PathCase{"a missing directory", nullptr, "--junit missing/r.xml", Launch::plain,
             exit_status::kUsage, "missing", Holds::unchanged,
             "cannot write the report file 'missing/r.xml': No such file or directory", false},
    PathCase{"a null device (/dev/null)",
             +[](const std::string& dir) { make_device(dir + "/null", "null", 3); }, "--junit null",
             Launch::plain, exit_status::kPassed, "null", Holds::unchanged, "", false},
    PathCase{"a full device (/dev/full): the report is not written",
             +[](const std::string& dir) { make_device(dir + "/full", "full", 7); }, "--junit full",
             Launch::plain, exit_status::kFailed, "full", Holds::unchanged,
             "could not write the report file 'full': No space left on device", false},
    // /dev/stdout's own link, in a directory of the row's: a runner that replaced it would not
    // replace the machine's.
    PathCase{"/dev/stdout, standard output being a file",
             +[](const std::string& dir) { link_to("/proc/self/fd/1", dir + "/stdout"); },
             "--junit stdout", Launch::plain, exit_status::kUsage, "stdout", Holds::unchanged,
             "cannot write the report file 'stdout': it is the runner's standard output", false},
    PathCase{"/dev/stdout, standard output being a pipe",
             +[](const std::string& dir) { link_to("/proc/self/fd/1", dir + "/stdout"); },
             "--junit stdout", Launch::stdout_piped, exit_status::kUsage, "stdout",
             Holds::unchanged,
             "cannot write the report file 'stdout': it is the runner's standard output", false},
    PathCase{"a null device that is standard output too",
             +[](const std::string& dir) { make_device(dir + "/null", "null", 3); }, "--junit null",
             Launch::stdout_to_null, exit_status::kPassed, "null", Holds::unchanged, "", false},
    PathCase{"a relative link to a file in another directory",
             +[](const std::string& dir) {
               make_directory(dir + "/a", 0755);
               make_directory(dir + "/b", 0755);
               write_text(dir + "/b/r.xml", "an older report\n");
               link_to("../b/r.xml", dir + "/a/r.xml");
             },
             "--junit a/r.xml", Launch::plain, exit_status::kPassed, "a/r.xml", Holds::report, "",
             false},
    PathCase{"a dangling link: its target is made",
             +[](const std::string& dir) { link_to("target.xml", dir + "/r.xml"); },
             "--junit r.xml", Launch::plain, exit_status::kPassed, "r.xml", Holds::report, "",
             false},
    PathCase{"a read-only directory, as root",
             +[](const std::string& dir) { make_directory(dir + "/ro", 0555); }, "--junit ro/r.xml",
             Launch::plain, exit_status::kPassed, "ro/r.xml", Holds::report, "", true},
    PathCase{"a read-only directory, as its owner who is not root",
             +[](const std::string& dir) {
               make_directory(dir + "/ro", 0555);
               give_to(dir + "/ro", kOtherUser);
             },
             "--junit ro/r.xml", Launch::other_user, exit_status::kUsage, "ro/r.xml",
             Holds::unchanged, "cannot write the report file 'ro/r.xml': Permission denied", true},
    PathCase{"another user's file in a sticky directory",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/sticky/r.xml", "another user's report\n");
               give_to(dir + "/sticky/r.xml", kThirdUser);
             },
             "--junit sticky/r.xml", Launch::other_user, exit_status::kUsage, "sticky/r.xml",
             Holds::unchanged,
             "cannot write the report file 'sticky/r.xml': it belongs to another user and its "
             "directory is sticky",
             true},
    // Root may replace anyone's file (CAP_FOWNER), and anyone may in a directory of their own.
    PathCase{"another user's file in another user's sticky directory, as root",
             &third_users_file_in_other_users_sticky_directory, "--junit sticky/r.xml",
             Launch::plain, exit_status::kPassed, "sticky/r.xml", Holds::report, "", true},
    PathCase{"another user's file in the runner's own sticky directory",
             &third_users_file_in_other_users_sticky_directory, "--junit sticky/r.xml",
             Launch::other_user, exit_status::kPassed, "sticky/r.xml", Holds::report, "", true},
    PathCase{"the runner's own file in a sticky directory",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/sticky/r.xml", "an older report\n");
               give_to(dir + "/sticky/r.xml", kOtherUser);
             },
             "--junit sticky/r.xml", Launch::other_user, exit_status::kPassed, "sticky/r.xml",
             Holds::report, "", true},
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
             "--junit sticky/r.xml", Launch::plain, exit_status::kUsage, "victim", Holds::unchanged,
             "cannot write the report file 'sticky/r.xml': it leads through 'r.xml', a link that "
             "another user owns in a sticky directory",
             true},
    PathCase{"another user's dangling link in a sticky directory: nothing is made",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               link_of(kOtherUser, dir + "/made.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, exit_status::kUsage, "made.xml",
             Holds::unchanged,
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
             "--junit sticky/sub/r.xml", Launch::plain, exit_status::kUsage, "elsewhere/r.xml",
             Holds::unchanged,
             "cannot write the report file 'sticky/sub/r.xml': it leads through 'sub', a link "
             "that another user owns in a sticky directory",
             true},
    PathCase{"the runner's own link in a sticky directory: followed",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               write_text(dir + "/mine.xml", "an older report\n");
               link_to("../mine.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, exit_status::kPassed, "sticky/r.xml",
             Holds::report, "", true},
    PathCase{"a link that the sticky directory's owner owns: followed",
             +[](const std::string& dir) {
               make_directory(dir + "/sticky", 01777);
               give_to(dir + "/sticky", kOtherUser);
               link_of(kOtherUser, "../theirs.xml", dir + "/sticky/r.xml");
             },
             "--junit sticky/r.xml", Launch::plain, exit_status::kPassed, "sticky/r.xml",
             Holds::report, "", true},
    PathCase{"one new file under two spellings", nullptr, "--junit r.xml --json ./r.xml",
             Launch::plain, exit_status::kUsage, "r.xml", Holds::unchanged,
             "options --junit 'r.xml' and --json './r.xml' name the same file", false},
    PathCase{"one file and a link to it",
             +[](const std::string& dir) {
               write_text(dir + "/r.xml", "an older report\n");
               link_to("r.xml", dir + "/link");
             },
             "--junit r.xml --json link", Launch::plain, exit_status::kUsage, "r.xml",
             Holds::unchanged, "options --junit 'r.xml' and --json 'link' name the same file",
             false},
    PathCase{"one new file and a dangling link to it",
             +[](const std::string& dir) { link_to("r.xml", dir + "/link"); },
             "--junit link --json r.xml", Launch::plain, exit_status::kUsage, "r.xml",
             Holds::unchanged, "options --junit 'link' and --json 'r.xml' name the same file",
             false},
    PathCase{"standard output closed", nullptr, "--junit r.xml --json r.jsonl",
             Launch::closed_stdout, exit_status::kPassed, "r.xml", Holds::report, "", false},
    PathCase{"a forgotten path (--junit --json r.jsonl)", nullptr, "--junit --json r.jsonl",
             Launch::plain, exit_status::kUsage, "--json", Holds::unchanged,
             "option '--junit' needs a value (PATH), but got the option '--json'", false},
    PathCase{"a file named like an option, given as --junit=--json", nullptr, "--junit=--json",
             Launch::plain, exit_status::kPassed, "--json", Holds::report, "", false},
    PathCase{"two runs with one process id, on the same paths", nullptr,
             "--junit r.xml --json r.jsonl", Launch::twins, exit_status::kFailed, "r.xml",
             Holds::report, "", true},
    PathCase{"a run killed outright leaves no partial file", nullptr, "--junit r.xml",
             Launch::killed, exit_status::killed_by(SIGKILL), "r.xml", Holds::unchanged,
             "hanging in process ", true},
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
      state.content = read_file(path);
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
    if (entry.path().filename().string().contains(".partial")) {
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
          : std::vector<std::string>{kRunnerFixture, "--exact", "fixture::passes"};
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
    return run_process(argv, {.cue = "hanging in process ", .signal = SIGKILL});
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
  const ScratchFolder scratch;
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
          [&] { expect_in(read_report("junit", after.content).text(), "tests 1\n", label); });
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

constexpr auto kChecks = runner::sorted_tests({
#include "checks/report_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
