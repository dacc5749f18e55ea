// The project's own tests of the runner's pieces: command line, selection and text encoding.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <new>

#include "runner/check.hpp"
#include "runner/command_line/options.hpp"
#include "runner/command_line/selection.hpp"
#include "runner/command_line/test_environment.hpp"
#include "runner/core/bounded_text.hpp"
#include "runner/core/kept_output.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/run_tests.hpp"
#include "runner/core/thread_executor.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_handle.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/process_executor.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/process/process_tree.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/process/stray_keeper.hpp"
#include "runner/process/supervised_test.hpp"
#include "runner/reports/text_encoding.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using runner::IgnoredTests;
using runner::Options;
using runner::OutputFormat;

Options parsed(std::vector<std::string_view> args) {
  base::Result<Options> options = runner::parse_command_line(args);
  if (!options) {
    runner::fail("rejected: " + std::string(options.error().message()));
  }
  return *options;
}

SELFTEST_TEST()
void command_line_options_are_read() {
  const Options plain = parsed({});
  runner::check(plain.filters.empty() && !plain.exact && !plain.list && !plain.threads &&
                    plain.format == OutputFormat::pretty && plain.ignored == IgnoredTests::report,
                "the defaults are not a plain run of every test");

  const Options full = parsed({"--exact", "a", "--skip", "x", "--skip=y", "--test-threads", "3",
                               "--nocapture", "--show-output", "--include-ignored", "--format=json",
                               "--color", "never", "--list", "b", "--", "--not-an-option"});
  runner::check(full.filters == std::vector<std::string>{"a", "b", "--not-an-option"},
                "filters were not collected in order, or '--' did not end the options");
  runner::check(full.skips == std::vector<std::string>{"x", "y"}, "--skip did not repeat");
  runner::check(full.exact && full.list && full.nocapture && full.show_output,
                "a flag was not set");
  runner::check(full.threads == 3u, "--test-threads 3 was not read");
  runner::check(full.isolation == runner::Isolation::process && !full.timeout,
                "the default is not a process per test without a timeout");
  const Options threads = parsed({"--isolation", "thread"});
  runner::check(threads.isolation == runner::Isolation::thread, "--isolation thread not read");
  runner::check(parsed({"--timeout=90"}).timeout == std::chrono::seconds(90), "--timeout not read");
  runner::check(full.ignored == IgnoredTests::include && full.format == OutputFormat::json &&
                    full.color == runner::ColorMode::never,
                "a value option was not read");

  runner::check(parsed({"-q"}).format == OutputFormat::terse, "-q is not the terse format");
  runner::check(parsed({"--ignored"}).ignored == IgnoredTests::only, "--ignored not read");
  runner::check(parsed({"--test-threads", "1024"}).threads == 1024u, "the largest count refused");
  runner::check(parsed({"-"}).filters == std::vector<std::string>{"-"}, "'-' is a filter");
  runner::check(parsed({"-h"}).help && parsed({"--help"}).help, "help not read");
}

SELFTEST_TEST()
void help_names_every_option() {
  const std::string help = runner::help_text("selftest");
  for (std::string_view option :
       {"--exact", "--skip TEXT", "--list", "--test-threads N", "--isolation MODE",
        "--timeout SECONDS", "--nocapture", "--show-output", "--ignored", "--include-ignored",
        "--format FORMAT", "-q, --quiet", "--color WHEN", "-h, --help",
        "Usage: selftest [OPTIONS] [FILTER...]"}) {
    runner::check(help.find(option) != std::string::npos,
                  "the help does not mention " + std::string(option));
  }
}

runner::TestResult pass() {
  return {};
}
constexpr std::array kTable{
    runner::TestCase{.name = "a::alpha", .run = pass},
    runner::TestCase{.name = "a::alphabet", .run = pass},
    runner::TestCase{.name = "b::beta", .run = pass, .ignored = true},
    runner::TestCase{.name = "b::gamma", .run = pass},
};
static_assert(runner::is_sorted_by_name(kTable));

// Lookup by bisection finds one of two equal names only, so a copied descriptor is refused, as
// is a table out of order.
constexpr std::array kCopied{
    runner::TestCase{.name = "a::alpha", .run = pass},
    runner::TestCase{.name = "a::alpha", .run = pass},
};
static_assert(!runner::is_sorted_by_name(kCopied));
constexpr std::array kUnordered{
    runner::TestCase{.name = "a::alphabet", .run = pass},
    runner::TestCase{.name = "a::alpha", .run = pass},
};
static_assert(!runner::is_sorted_by_name(kUnordered));

SELFTEST_TEST()
void selection_cases() {
  struct Case {
    std::string_view label;
    std::vector<std::string_view> args;
    std::vector<std::string_view> selected;
  };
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
    runner::check(selection.filtered_out == kTable.size() - names.size(),
                  std::string(c.label) + ": wrong filtered-out count");
  }
}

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

/// Records every event of a run as a line of text.
class RecordingReporter final : public runner::Reporter {
 public:
  void run_started(const runner::RunStart& start) override {
    events.push_back("run_started " + std::to_string(start.selected));
  }
  void test_started(const runner::TestCase& test) override {
    events.push_back("test_started " + std::string(test.name));
  }
  void test_finished(const runner::TestReport& report) override {
    constexpr std::array kOutcomes{"passed", "failed", "ignored"};
    events.push_back("test_finished " + std::string(report.test->name) + " " +
                     kOutcomes[static_cast<std::size_t>(report.outcome)] + " [" + report.output +
                     "]");
  }
  void test_not_run(const runner::TestCase& test, runner::NotRunCause cause) override {
    events.push_back("test_not_run " + std::string(test.name) +
                     (cause == runner::NotRunCause::failure_limit ? " max_fail" : " signal"));
  }
  void run_finished(const runner::RunSummary& summary) override {
    events.push_back("run_finished " + std::to_string(summary.passed) + " " +
                     std::to_string(summary.failed) + " " + std::to_string(summary.ignored) +
                     (summary.not_run != 0 ? " not_run " + std::to_string(summary.not_run) : ""));
    for (const std::string& stray : summary.stray_processes) {
      events.push_back("stray " + stray);
    }
  }
  void test_still_running(const runner::TestCase& test, std::chrono::nanoseconds elapsed) override {
    events.push_back(
        "test_still_running " + std::string(test.name) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }

  std::vector<std::string> events;
};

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

std::vector<std::string> events_of(runner::Executor& executor,
                                   std::span<const runner::TestCase> table,
                                   std::size_t max_fail = 0) {
  std::vector<const runner::TestCase*> tests;
  for (const runner::TestCase& test : table) {
    tests.push_back(&test);
  }
  RecordingReporter reporter;
  static_cast<void>(runner::run_tests(tests, runner::RunStart{.selected = tests.size()}, false,
                                      executor, reporter, max_fail));
  return reporter.events;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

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
  const std::unique_ptr<runner::Executor> processes =
      runner::make_process_executor(runner::ProcessSettings{.processes = 1});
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
  const std::unique_ptr<runner::Executor> processes =
      runner::make_process_executor(runner::ProcessSettings{.processes = 1});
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
  const std::unique_ptr<runner::Executor> processes = runner::make_process_executor(
      runner::ProcessSettings{.processes = 1, .notice_interval = std::chrono::milliseconds(100)});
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

/// A process as the runner finds it below itself: `pid`, `parent`, `group`, ended or not.
runner::ProcessInfo found(pid_t pid, pid_t parent, pid_t group, bool ended = false) {
  return runner::ProcessInfo{
      .pid = pid, .parent = parent, .group = group, .command = "p", .ended = ended};
}

SELFTEST_TEST()
void strays_are_held_to_the_test_they_trace_to() {
  struct Case {
    std::string_view label;
    std::vector<pid_t> groups;                // of the children that ended in one wake-up
    std::vector<runner::ProcessInfo> strays;  // found below the runner just then
    std::vector<std::vector<pid_t>> of_test;  // for each group
    std::vector<pid_t> untraced;
  };
  const std::vector<Case> cases{
      {"its group, and what is below it", {100}, {found(7, 1, 100), found(8, 7, 8)}, {{7, 8}}, {}},
      {"ended orphans are nobody's leak, but trace what is below them",
       {100},
       {found(7, 1, 100, true), found(8, 7, 8)},
       {{8}},
       {}},
      {"out of every ended group it is untraced, even with one child ended",
       {100},
       {found(9, 1, 9), found(10, 9, 9)},
       {{}},
       {9, 10}},
      {"a stray left from an earlier test is not the next reaped test's",
       {100},
       {found(5, 1, 50), found(6, 5, 50), found(7, 1, 100)},
       {{7}},
       {5, 6}},
      {"two children ended in one wake-up: each its own group",
       {100, 200},
       {found(7, 1, 100), found(9, 1, 200), found(10, 9, 10)},
       {{7}, {9, 10}},
       {}},
      {"beside another ended child, below its group",
       {100, 200},
       {found(7, 1, 100), found(8, 7, 8), found(11, 1, 11)},
       {{7, 8}, {}},
       {11}},
  };
  const auto pids = [](const std::vector<runner::ProcessInfo>& processes) {
    std::vector<pid_t> ids;
    ids.reserve(processes.size());
    for (const runner::ProcessInfo& process : processes) {
      ids.push_back(process.pid);
    }
    return ids;
  };
  for (const Case& c : cases) {
    const runner::Leftovers leftovers = runner::attribute_strays(c.strays, c.groups);
    std::vector<std::vector<pid_t>> of_test;
    of_test.reserve(leftovers.of_test.size());
    for (const std::vector<runner::ProcessInfo>& processes : leftovers.of_test) {
      of_test.push_back(pids(processes));
    }
    runner::check(of_test == c.of_test && pids(leftovers.untraced) == c.untraced,
                  std::string(c.label) + ": the wrong processes were held to the tests");
  }
}

/// Waits until `child` has ended and reaps it.
runner::ProcessEnd wait_for_end(runner::ChildHandle& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    child.read_available();
    if (const std::optional<runner::ProcessEnd> end = child.try_reap()) {
      return *end;
    }
    runner::check(std::chrono::steady_clock::now() < deadline, "the child did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SELFTEST_TEST()
void an_exception_escaping_a_child_ends_only_the_child() {
  for (const bool capture : {true, false}) {
    base::Result<runner::ChildHandle> child =
        runner::ChildHandle::start(capture, [](int) { throw std::bad_alloc(); });
    // A child that unwound would be here too, in a copy of this check: it would go on and pass.
    runner::check(child.has_value(), "no child was started");
    const runner::ProcessEnd end = wait_for_end(*child);
    runner::check(!end.signalled && end.code == runner::kChildEscapedStatus,
                  "a child whose code threw ended with " + std::to_string(end.code) +
                      (end.signalled ? " (signal)" : ""));
  }
}

SELFTEST_TEST()
void the_runners_handlers_never_run_in_a_fresh_child() {
  // About the runner's handler, not about how this check was started: a SIGINT inherited as
  // ignored would stay ignored, by design, and the child would not end.
  std::signal(SIGINT, SIG_DFL);
  base::Result<std::unique_ptr<runner::SignalWatch>> watch = runner::SignalWatch::start();
  runner::check(watch.has_value(), "no signal watch");
  const runner::SignalBlock blocked(watch->get());
  // A SIGINT that reaches the child before it has put back its own handlers waits, then ends it
  // as it would any process; the runner's handler would have swallowed it.
  base::Result<runner::ChildHandle> child = runner::ChildHandle::start(false, [&](int) {
    raise(SIGINT);
    blocked.release_in_child();
  });
  runner::check(child.has_value(), "no child was started");
  const runner::ProcessEnd end = wait_for_end(*child);
  runner::check(end.signalled && end.code == SIGINT,
                "a SIGINT before the child's own handlers did not end it: it ended with " +
                    std::to_string(end.code));
}

runner::TestResult passes_at_once() {
  return {};
}

SELFTEST_TEST()
void a_record_beats_a_deadline_in_one_wake_up() {
  // The child's passing record is in its pipe when its timeout, or an interrupt, is acted on:
  // driven here one step at a time, as the executor would in a single wake-up.
  constexpr std::array kPasses{runner::TestCase{.name = "t::passes", .run = passes_at_once}};
  for (const bool interrupted : {false, true}) {
    const runner::ProcessSettings settings{.processes = 1, .timeout = std::chrono::nanoseconds(1)};
    base::Result<runner::SupervisedTest> test =
        runner::SupervisedTest::start(kPasses[0], settings, nullptr);
    runner::check(test.has_value(), "no child was started");
    while (!test->child().has_ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<const runner::TestCase*> tests{kPasses.data()};
    RecordingReporter reporter;
    runner::TestSchedule schedule(tests, false, reporter);
    const auto now = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Its exit is left for a later wake-up: this one acts on the deadline or the interrupt only.
    static_cast<void>(test->advance(
        runner::WakeUp{.now = now, .interrupt = interrupted ? SIGINT : 0}, false, {}, schedule));
    runner::check(test->recorded() && test->life().reported(), "the record was not read");
    static_cast<void>(test->advance(runner::WakeUp{.now = now}, true, {}, schedule));
    runner::check(test->life().phase() == runner::TestLife::Phase::reaped, "the child not reaped");
    const std::string finished = reporter.events.empty() ? "" : reporter.events.back();
    runner::check(
        reporter.events.size() == 1 && finished.starts_with("test_finished t::passes passed"),
        std::string(interrupted ? "an interrupt" : "a timeout") + " won over the record:\n" +
            joined(reporter.events));
  }
}

/// Starts `sleep 30` in the calling process's group.
void start_sleep_in_group() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  runner::check(pid > 0, "cannot start a helper");
}

runner::TestResult aborts_leaving_a_helper() {
  start_sleep_in_group();
  std::abort();
}

runner::TestResult returns_leaving_a_helper() {
  start_sleep_in_group();
  return {};
}

/// The pipes open in this process, by inode: a check's own, which its tests' children inherit.
std::vector<ino_t>& pipes_of_the_check() {
  static std::vector<ino_t> pipes;
  return pipes;
}

/// The inodes of the pipes open beyond the standard streams.
std::vector<ino_t> open_pipes() {
  std::vector<ino_t> pipes;
  for (int fd = STDERR_FILENO + 1; fd < 64; ++fd) {
    struct stat other {};
    if (fstat(fd, &other) == 0 && S_ISFIFO(other.st_mode)) {
      pipes.push_back(other.st_ino);
    }
  }
  return pipes;
}

/// Writes a passing record into its result pipe (the one pipe it has beyond its output and the
/// check's own), then stays far longer than any grace period.
runner::TestResult sends_its_record_and_stays() {
  struct stat out {};
  fstat(STDOUT_FILENO, &out);
  for (int fd = STDERR_FILENO + 1; fd < 64; ++fd) {
    struct stat other {};
    if (fstat(fd, &other) == 0 && S_ISFIFO(other.st_mode) && other.st_ino != out.st_ino &&
        std::ranges::find(pipes_of_the_check(), other.st_ino) == pipes_of_the_check().end()) {
      const std::array<char, runner::ChildRecord::kSize> record = runner::encode_record(
          runner::ChildRecord{.passed = true, .elapsed = {}, .sender = getpid()});
      [[maybe_unused]] const ssize_t written = write(fd, record.data(), record.size());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return {};
}

constexpr std::array kFallbackTable{
    runner::TestCase{.name = "f::aborts_leaving_a_helper", .run = aborts_leaving_a_helper},
    runner::TestCase{.name = "f::returns_leaving_a_helper", .run = returns_leaving_a_helper},
    runner::TestCase{.name = "f::sends_its_record_and_stays", .run = sends_its_record_and_stays},
};

SELFTEST_TEST()
void without_a_process_listing_the_fallback_keeps_its_promise() {
  // What the README promises without /proc: nothing below a process can be named, so a test is
  // not failed for what it left; what stayed in its group is killed with it, and reaped; a child
  // that sent its record and stays is killed a grace period later, and said so.
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("selftest-empty-root-" + std::to_string(getpid()));
  std::filesystem::create_directory(empty);
  struct Root {
    std::string_view label;
    std::string path;
  };
  const std::array roots{Root{"an empty listing", empty.string()},
                         Root{"a listing that refuses", (empty / "missing").string()}};
  pipes_of_the_check() = open_pipes();
  for (const Root& root : roots) {
    const runner::ProcessRootForChecks fake(root.path);
    runner::check(!runner::processes_can_be_listed(), std::string(root.label) + " lists processes");
    const std::unique_ptr<runner::Executor> processes = runner::make_process_executor(
        runner::ProcessSettings{.processes = 2, .grace_period = std::chrono::milliseconds(200)});
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> events = events_of(*processes, kFallbackTable);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string shown = std::string(root.label) + ":\n" + joined(events);
    runner::check(std::ranges::any_of(events,
                                      [](const std::string& event) {
                                        return event.starts_with(
                                                   "test_finished f::aborts_leaving_a_helper "
                                                   "failed") &&
                                               event.find("SIGABRT") != std::string::npos;
                                      }),
                  "the abort was not reported: " + shown);
    runner::check(std::ranges::count_if(events,
                                        [](const std::string& event) {
                                          return event.starts_with("test_finished f::") &&
                                                 event.find(" passed ") != std::string::npos;
                                        }) == 2,
                  "the two tests that passed were not reported passed: " + shown);
    runner::check(std::ranges::any_of(events,
                                      [](const std::string& event) {
                                        return event.starts_with("stray process ") &&
                                               event.ends_with(
                                                   ", which ran f::sends_its_record_and_stays, "
                                                   "sent the test's result but did not end; it "
                                                   "was killed");
                                      }),
                  "the child that stayed was not killed and said: " + shown);
    runner::check(took < std::chrono::seconds(15), "the run waited for the child that stayed");
    // Nothing of the run is left below this process, alive or waiting to be reaped.
    pid_t left = 0;
    do {
      left = waitpid(-1, nullptr, WNOHANG);
    } while (left < 0 && errno == EINTR);
    runner::check(left < 0 && errno == ECHILD,
                  std::string(root.label) + ": process " + std::to_string(left) +
                      " is left below the program (0: one still running)");
  }
  std::filesystem::remove(empty);
}

/// A listing root in which this process can be given one child that no kill ends: its pid is past
/// the largest a kernel gives, so no signal reaches a real process, and its entry stays as
/// written.
class UndyingChildListing {
 public:
  static constexpr pid_t kPid = 4194321;
  static constexpr pid_t kGroup = 4194320;

  /// The root, with no child listed yet for the process `parent`.
  explicit UndyingChildListing(pid_t parent)
      : root_(std::filesystem::temp_directory_path() /
              ("selftest-undying-" + std::to_string(parent))),
        parent_(parent) {
    std::filesystem::create_directories(task());
    std::filesystem::create_directories(root_ / std::to_string(kPid));
    std::ofstream(task() / "children").flush();
  }
  ~UndyingChildListing() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  UndyingChildListing(const UndyingChildListing&) = delete;
  UndyingChildListing& operator=(const UndyingChildListing&) = delete;

  [[nodiscard]] std::string root() const { return root_.string(); }

  /// Lists no child below the parent.
  void unlist_child() const { std::ofstream(task() / "children").flush(); }

  /// Lists the undying child below the parent.
  void list_child() const {
    std::ofstream(task() / "children") << kPid << " ";
    std::ofstream(root_ / std::to_string(kPid) / "stat")
        << kPid << " (undying) D " << parent_ << " " << kGroup
        << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 4242 0 0\n";
  }

 private:
  [[nodiscard]] std::filesystem::path task() const {
    return root_ / std::to_string(parent_) / "task" / std::to_string(parent_);
  }

  std::filesystem::path root_;
  pid_t parent_;
};

SELFTEST_TEST()
void a_stray_that_cannot_die_is_held_to_a_test_once() {
  const UndyingChildListing listing(getpid());
  const runner::ProcessRootForChecks fake(listing.root());
  runner::StrayKeeper keeper;  // the program has no child of its own yet
  listing.list_child();
  const std::array<pid_t, 1> groups{UndyingChildListing::kGroup};
  const std::array known{runner::TestChild{.pid = UndyingChildListing::kGroup}};
  const runner::Leftovers first = keeper.collect(known, groups);
  runner::check(first.of_test.size() == 1 && first.of_test[0].size() == 1 &&
                    first.of_test[0][0].pid == UndyingChildListing::kPid,
                "the stray was not held to its test when first found");
  runner::check(keeper.settling(), "a stray that cannot die is not waited for");
  const runner::Leftovers again = keeper.collect(known, groups);
  keeper.settle({});
  runner::check(again.of_test.size() == 1 && again.of_test[0].empty() && again.untraced.empty() &&
                    keeper.take_notes().empty(),
                "a stray being killed was held to a test, or said, again");
}

SELFTEST_TEST()
void a_stray_of_a_test_not_yet_seen_ending_waits_for_its_end() {
  // A test's process that ends after the runner looked at it hands its orphans to the runner
  // before its end is seen: one in its group, or in the tree the runner killed, is neither killed
  // nor said until then, and is then that test's.
  const UndyingChildListing listing(getpid());
  const runner::ProcessRootForChecks fake(listing.root());
  listing.list_child();
  const std::optional<runner::ProcessInfo> stray = runner::read_process(UndyingChildListing::kPid);
  runner::check(stray.has_value(), "the listing's stray cannot be read");
  const std::vector<runner::ProcessInfo> killed_tree{*stray};
  struct Case {
    std::string_view label;
    runner::TestChild test;
  };
  const std::array cases{
      Case{"in the test's group", runner::TestChild{.pid = UndyingChildListing::kGroup}},
      Case{"in the test's killed tree",
           runner::TestChild{.pid = UndyingChildListing::kGroup - 1, .killed_tree = &killed_tree}},
  };
  for (const Case& each : cases) {
    const std::string label(each.label);
    listing.unlist_child();
    runner::StrayKeeper keeper;  // the program has no child of its own yet
    listing.list_child();
    const std::array known{each.test};
    const runner::Leftovers early = keeper.collect(known, {});
    keeper.settle(known);
    runner::check(early.of_test.empty() && early.untraced.empty() && !keeper.settling() &&
                      keeper.take_notes().empty(),
                  label + ": a stray of a test still running was killed or said");
    const std::array ended{each.test.pid};
    const runner::Leftovers seen = keeper.collect(known, ended);
    runner::check(seen.of_test.size() == 1 && seen.of_test[0].size() == 1 &&
                      seen.of_test[0][0].pid == UndyingChildListing::kPid && seen.untraced.empty(),
                  label + ": the stray was not held to its test once the test's end was seen");
  }
}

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
  void test_not_run(const runner::TestCase& /*test*/, runner::NotRunCause /*cause*/) override {}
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
    const std::unique_ptr<runner::Executor> processes =
        runner::make_process_executor(runner::ProcessSettings{.processes = 1});
    summary =
        runner::run_tests(tests, runner::RunStart{.selected = 1}, false, *processes, reporter);
  }
  sigaction(SIGINT, &previous, nullptr);
  g_undying = nullptr;
  runner::check(summary.stopped_by_signal == SIGINT,
                "an interrupt during the final sweep was dropped: the run was stopped by " +
                    std::to_string(summary.stopped_by_signal));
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

SELFTEST_TEST()
void a_failure_is_charged_to_the_line_that_says_why() {
  using runner::FailureKind;
  struct Case {
    std::string_view output;
    FailureKind kind;
    std::string_view line;
  };
  // What a failed test's process wrote, where the runner added no line of its own.
  constexpr std::array kCases{
      Case{"noise\nshape_checks.cpp:41: rows must be nonzero\n", FailureKind::check,
           "shape_checks.cpp:41: rows must be nonzero"},
      // A leak found after the check stays second to the check.
      Case{"a.cpp:7: first\ntest leaked process 12 (sleep), which was killed\n", FailureKind::check,
           "a.cpp:7: first"},
      Case{"progress\ntest leaked process 12 (sleep), which was killed\n", FailureKind::leak,
           "test leaked process 12 (sleep), which was killed"},
      Case{"Error: tile 3 is offline\nhelper: done\n", FailureKind::check,
           "Error: tile 3 is offline"},
      Case{"test stopped by an exception: boom", FailureKind::check,
           "test stopped by an exception: boom"},
      Case{"WARNING: ThreadSanitizer: data race\ntest failed: ThreadSanitizer reported it (see "
           "above)\n",
           FailureKind::check, "test failed: ThreadSanitizer reported it (see above)"},
      // Not a check's message: a path, a column, no number, spaces before the colon.
      Case{"/src/a.cpp:3: x\nb.cpp:3:5: runtime error: y\nc.cpp:: z\nsome text:12: w\nlast\n\n",
           FailureKind::check, "last"},
      Case{"", FailureKind::check, "test failed"},
  };
  for (const Case& row : kCases) {
    const runner::FailureCause cause = runner::failure_cause_in(row.output);
    runner::check(cause.kind == row.kind && cause.line == row.line,
                  "from \"" + std::string(row.output) +
                      "\": " + std::string(runner::failure_kind_name(cause.kind)) + " \"" +
                      cause.line + "\"");
  }
  // A line of 1 MiB is cut to 4 KiB, with the count of the rest.
  const std::string long_line = "Error: " + std::string(std::size_t{1024} * 1024, 'x');
  const runner::FailureCause cut = runner::failure_cause_in(long_line + "\n");
  runner::check(cut.line == long_line.substr(0, 4096) + " [... " +
                                std::to_string(long_line.size() - 4096) + " bytes more]",
                "a long cause line was kept as " + std::to_string(cut.line.size()) + " bytes");
  // A test that could not finish is JUnit's error; a check that did not hold, its failure.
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

/// The share (from 1) that each of `names` falls in with `split` into `count`, failing the test
/// unless each name is in exactly one share.
std::map<std::string_view, unsigned> shares_of(const std::vector<std::string_view>& names,
                                               runner::PartitionSplit split, unsigned count) {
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
  for (unsigned index = 1; index <= count; ++index) {
    for (const runner::TestCase* test : runner::share_of(
             tests, runner::Partition{.index = index, .count = count, .split = split})) {
      runner::check(share_of_name.emplace(test->name, index).second,
                    std::string(test->name) + " is in two shares of " + std::to_string(count));
    }
  }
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
  added.insert(added.begin(), "aaa::sorts_first");
  std::vector<std::string_view> removed = names;
  removed.erase(removed.begin() + 7);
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
  const Variables bazel{{"TEST_TOTAL_SHARDS", "3"},
                        {"TEST_SHARD_INDEX", "0"},
                        {"TEST_SHARD_STATUS_FILE", "/b/status"},
                        {"XML_OUTPUT_FILE", "/b/test.xml"},
                        {"TESTBRIDGE_TEST_ONLY", "binding"},
                        {"TEST_PREMATURE_EXIT_FILE", "/b/premature"},
                        {"TEST_TMPDIR", "/b/tmp"},
                        {"TEST_UNDECLARED_OUTPUTS_DIR", "/b/out"}};
  const auto with = [&](const Variables& changes) {
    Variables all = bazel;
    for (const auto& [name, value] : changes) {
      all[name] = value;
    }
    return all;
  };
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
    const std::string got =
        duties ? described(options, *duties) : std::string(duties.error().message());
    runner::check(got.starts_with(row.expected),
                  std::string(row.label) + ": " + got +
                      "\nexpected it to start with: " + std::string(row.expected));
  }
}

constexpr auto kChecks = runner::sorted_tests({
#include "checks/runner_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
