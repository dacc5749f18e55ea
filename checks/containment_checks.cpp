// The promise of containment: whatever a test does (crash, exit, hang, leave processes, flood
// its output) ends only that test, nothing it starts outlives it, no other test is blamed for
// it, and the program's own processes and state are left alone.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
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
  args.insert(args.begin(), {kContainmentFixture, "--format", std::string(format)});
  return run_process(args);
}

/// The report of `result`, which ran with --format `format`.
Report report_of(std::string_view format, const ProcessResult& result) {
  return read_report(format, result.out);
}

SELFTEST_TEST()
void leaked_processes_fail_their_test_and_are_killed() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--show-output", "--test-threads", "1", "--exact", "contain::passes",
                             "contain::helper_ends_soon_after", "contain::leaks_helper_in_group",
                             "contain::leaks_helper_outside_group"});
    expect_status(result, exit_status::kFailed, format);
    expect_helpers_gone(result, 2, format);
    const Report report = report_of(format, result);
    for (std::string_view leaker :
         {"contain::leaks_helper_in_group", "contain::leaks_helper_outside_group"}) {
      const std::string name(leaker);
      runner::check(report.says_outcome(name, "failed"),
                    std::string(format) + ": " + name + " did not fail:\n" + report.text());
      const std::string section = report.output_of(name);
      const std::vector<int> helpers = helpers_named_in(section);
      runner::check(!helpers.empty(), name + " names no helper:\n" + section);
      const std::string leak =
          "test leaked process " + std::to_string(helpers.front()) + " (sleep), which was killed";
      expect_in(section, leak, std::string(format) + " " + name);
      // The leak is the cause that a machine report gives, as a failure of its own kind.
      if (const std::optional<std::string> cause = report.cause_of(name)) {
        expect_in(*cause, "leak \"" + leak + "\"", std::string(format) + " " + name);
      }
    }
    runner::check(report.says_outcome("contain::helper_ends_soon_after", "passed"),
                  std::string(format) + ": helper_ends_soon_after did not pass:\n" + report.text());
    runner::check(report.counts(2, 2),
                  std::string(format) + ": not 2 passed, 2 failed:\n" + report.text());
  }
}

SELFTEST_TEST()
void standard_input_reads_as_empty() {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--nocapture"}}) {
    std::vector<std::string> args{kContainmentFixture, "--exact", "contain::reads_standard_input"};
    args.insert(args.end(), mode.begin(), mode.end());
    const ProcessResult result = run_process(args, {.input = "typed at the runner\n"});
    runner::check(result.status == exit_status::kPassed,
                  "a test read the runner's standard input " +
                      (mode.empty() ? std::string() : mode.front()) + ":\n" + result.out +
                      result.err);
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
    expect_status(result, exit_status::kFailed, format);
    runner::check(result.peak_memory_kib < kFloodMemoryLimitKib,
                  std::string(format) + ": the runner peaked at " +
                      std::to_string(result.peak_memory_kib) + " KiB");
    const Report report = report_of(format, result);
    for (std::string_view test : {"contain::floods_and_fails", "contain::floods_and_passes"}) {
      const std::string output = report.output_of(test);
      const std::size_t head = output.find("flood head");
      const std::size_t cut = output.find("bytes of output left out here");
      const std::size_t tail = output.find("flood tail");
      runner::check(head < cut && cut < tail && tail != std::string::npos,
                    std::string(format) + " " + std::string(test) +
                        ": not the head, the cut and the tail in that order");
    }
    expect_in(report.text(), left_out, format);
    expect_in(report.text(), "failed after the flood", format);
  }
}

SELFTEST_TEST()
void a_hang_that_ignores_sigterm_is_killed_with_its_helpers() {
  for (std::string_view format : kFormats) {
    const ProcessResult result = run_fixture(
        format,
        {"--timeout", "1", "--exact", "contain::hangs_ignoring_sigterm", "contain::passes"});
    expect_status(result, exit_status::kFailed, format);
    expect_helpers_gone(result, 2, format);
    const Report report = report_of(format, result);
    expect_in(report.text(), "test timed out after 1 s and was killed", format);
    expect_in(report.text(), "test leaked process ", format);
    runner::check(report.says_outcome("contain::passes", "passed"),
                  std::string(format) + ": contain::passes did not pass:\n" + report.text());
  }
}

SELFTEST_TEST()
void helpers_forked_from_threads_or_while_killed_are_all_ended() {
  for (std::string_view format : {"pretty", "json"}) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::forks_helpers_from_four_threads_as_it_returns",
                             "contain::leaves_a_helper_that_keeps_forking", "contain::passes"});
    expect_status(result, exit_status::kFailed, format);
    expect_helpers_gone(result, 5, format);
    const Report report = report_of(format, result);
    const std::string threads =
        report.output_of("contain::forks_helpers_from_four_threads_as_it_returns");
    const std::vector<int> helpers = helpers_named_in(threads);
    runner::check(helpers.size() == 4,
                  std::string(format) + ": not four helpers named:\n" + threads);
    for (const int pid : helpers) {
      expect_in(threads,
                "test leaked process " + std::to_string(pid) + " (sleep), which was killed",
                format);
    }
    static_cast<void>(report.output_of("contain::leaves_a_helper_that_keeps_forking"));
    runner::check(!report.names_strays(),
                  std::string(format) + ": processes said after the tests:\n" + report.text());
  }
}

SELFTEST_TEST()
void the_programs_own_helper_outlives_the_run_unreported() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::aborts_leaving_a_helper",
                             "contain::leaks_helper_outside_group", "contain::passes"});
    // The fixture's main exits with kOwnHelperDied when its own helper did not outlive the run.
    expect_status(result, exit_status::kFailed, format);
    const int own = first_pid_after(result.err, "the program's own helper is process ");
    runner::check(own > 0, "the fixture named no helper of its own:\n" + result.err);
    expect_not_in(result.out, "process " + std::to_string(own) + " (", format);
  }
}

SELFTEST_TEST()
void a_crash_leaves_nothing_below_the_program() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::aborts_leaving_a_helper"});
    // The fixture's main exits with kProcessLeftBelow when a process is left below it, alive or
    // not yet reaped.
    expect_status(result, exit_status::kFailed, format);
    expect_helpers_gone(result, 1, format);
    const std::string report = report_of(format, result).text();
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
  expect_status(result, exit_status::kPassed, "the run");
}

SELFTEST_TEST()
void a_child_that_stays_after_its_result_is_killed() {
  for (std::string_view format : kFormats) {
    const ProcessResult result =
        run_fixture(format, {"--exact", "contain::sends_a_result_and_stays", "contain::passes"});
    expect_status(result, exit_status::kFailed, format);
    const std::string report = report_of(format, result).text();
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
    expect_status(result, exit_status::kFailed, format);
    const Report report = report_of(format, result);
    for (std::string_view test : kForking) {
      const std::string section = report.output_of(test);
      expect_in(section, "the test's own failure", std::string(format) + " " + std::string(test));
      // The cause is the test's own check, sent in its own record, not what its child wrote.
      if (const std::optional<std::string> cause = report.cause_of(test)) {
        expect_in(*cause, R"(check "containment_fixture.cpp:)", std::string(test));
        expect_in(*cause, "the test's own failure", std::string(test));
      }
    }
    // Each child ended as it left the test's body, said so, and ran nothing of the runner's.
    expect_in(report.output_of(kForking[0]),
              "forked by the test without exec, left the test's body (returned)", format);
    expect_in(report.output_of(kForking[1]), "its forked child ended with status 1", format);
    runner::check(report.counts(1, 3),
                  std::string(format) + ": not 1 passed, 3 failed:\n" + report.text());
  }
}

/// Whether `a` and `b` say the same.
bool same_record(const runner::ChildRecord& a, const runner::ChildRecord& b) {
  return a.passed == b.passed && a.elapsed == b.elapsed && a.sender == b.sender &&
         a.failure == b.failure && a.cause == b.cause;
}

/// A record carries its test's outcome, time and cause whole, within one write that a pipe
/// delivers whole; the runner takes only the test's own, and only once it is all there.
SELFTEST_TEST()
void a_record_carries_its_cause_from_its_own_sender_only() {
  using runner::FailureKind;
  using namespace std::chrono_literals;
  constexpr pid_t kTest = 4242;
  constexpr pid_t kForked = 4243;
  const std::string room(runner::kRecordLimit - runner::kRecordHeader, 'c');
  struct Row {
    std::string_view label;
    runner::ChildRecord sent;
  };
  const std::array rows{
      Row{"passed", {.passed = true, .elapsed = 1500ns, .sender = kTest}},
      Row{"a check",
          {.passed = false,
           .elapsed = std::chrono::nanoseconds(std::int64_t{1} << 40),
           .sender = kTest,
           .failure = FailureKind::check,
           .cause = "shape_checks.cpp:41: rows must be nonzero"}},
      Row{"a leak",
          {.passed = false,
           .elapsed = 2s,
           .sender = kTest,
           .failure = FailureKind::leak,
           .cause = "test leaked process 812 (sleep), which was killed"}},
      Row{"a cause that fills the record",
          {.passed = false, .sender = kTest, .failure = FailureKind::check, .cause = room}},
      Row{"the largest pid",
          {.passed = false,
           .sender = std::numeric_limits<std::int32_t>::max(),
           .failure = FailureKind::check,
           .cause = "x"}},
  };
  for (const Row& row : rows) {
    const std::string label(row.label);
    const runner::RecordBytes bytes = runner::encode_record(row.sent);
    runner::check(bytes.size() <= runner::kRecordLimit, label + ": a record past its limit");
    const std::optional<runner::ChildRecord> read =
        runner::decode_record(bytes.view(), row.sent.sender);
    runner::check(read && same_record(*read, row.sent), label + ": not read back as sent");
    runner::check(!runner::decode_record(bytes.view(), row.sent.sender - 1),
                  label + ": taken from another sender");
    // Cut anywhere, it is not a record yet.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      runner::check(!runner::decode_record(bytes.view().substr(0, size), row.sent.sender),
                    label + ": taken when cut to " + std::to_string(size) + " bytes");
    }
  }

  // A cause longer than a record holds is cut to what it holds: the record stays one write.
  const runner::ChildRecord longer{
      .passed = false, .sender = kTest, .failure = FailureKind::check, .cause = room + "beyond"};
  const runner::RecordBytes cut = runner::encode_record(longer);
  const std::optional<runner::ChildRecord> cut_read = runner::decode_record(cut.view(), kTest);
  runner::check(cut.size() == runner::kRecordLimit && cut_read && cut_read->cause == room,
                "a cause past the record's room was not cut to it");

  // Another process's records before the test's own, of other lengths than the test's, are
  // passed over, in whatever pieces the pipe gives them.
  const runner::RecordBytes forked =
      runner::encode_record(runner::ChildRecord{.passed = true, .elapsed = 1ns, .sender = kForked});
  const runner::RecordBytes forked_failing =
      runner::encode_record(runner::ChildRecord{.passed = false,
                                                .sender = kForked,
                                                .failure = FailureKind::check,
                                                .cause = "spoof.cpp:9: x"});
  const runner::ChildRecord own{.passed = false,
                                .elapsed = 7ms,
                                .sender = kTest,
                                .failure = FailureKind::check,
                                .cause = "a.cpp:3: the test's own"};
  const std::string pipe = std::string(forked.view()) + std::string(forked_failing.view()) +
                           std::string(runner::encode_record(own).view());
  runner::ResultBytes result;
  for (std::size_t at = 0; at < pipe.size(); at += 5) {
    runner::check(!result.record_of(kTest), "the test's record taken before it was whole");
    result.append(std::string_view(pipe).substr(at, 5));
  }
  const std::optional<runner::ChildRecord> found = result.record_of(kTest);
  runner::check(found && same_record(*found, own), "the test's own record was not found");
  const std::optional<runner::ChildRecord> theirs = result.record_of(kForked);
  runner::check(theirs && theirs->passed, "the first record of the other sender was not found");
  runner::check(!result.overflowed(), "three records overflowed the result pipe's bound");

  // Bytes that are no record end the search: what follows cannot be told apart.
  struct Bad {
    std::string_view label;
    std::size_t at;  ///< the byte changed
    char value;
  };
  const std::string failing(runner::encode_record(own).view());
  constexpr std::array kBad{
      Bad{"an outcome that is neither", 0, 2},
      Bad{"a kind that no test's process says", 1, static_cast<char>(FailureKind::crash)},
      Bad{"a kind past the last", 1, 100},
      Bad{"a failure without a kind", 1, static_cast<char>(FailureKind::none)},
      Bad{"a cause longer than a record holds", runner::kRecordHeader - 1, 0x7f},
  };
  for (const Bad& bad : kBad) {
    std::string bytes = failing;
    bytes[bad.at] = bad.value;
    runner::check(!runner::decode_record(bytes + failing, kTest),
                  std::string(bad.label) + ": taken as a record, or passed over");
  }
  std::string passed_with_a_kind(
      runner::encode_record(runner::ChildRecord{.passed = true, .sender = kTest}).view());
  passed_with_a_kind[1] = static_cast<char>(FailureKind::check);
  runner::check(!runner::decode_record(passed_with_a_kind, kTest),
                "a passing record with a kind of failure was taken");
}

SELFTEST_TEST()
void a_tests_exit_runs_none_of_the_programs_exit_handlers() {
  // The program's exit handler ends its own helper; the fixture's main exits with kOwnHelperDied
  // when its helper did not outlive the run.
  const ProcessResult result =
      run_fixture("pretty", {"--exact", "contain::exits_with_status_3", "contain::passes"});
  expect_status(result, exit_status::kFailed, "the run");
  expect_in(result.out, "test ended its process with exit status 3 before it finished", "pretty");
}

SELFTEST_TEST()
void a_result_pipe_flooded_by_a_forked_child_fails_its_test_in_bounded_memory() {
  for (std::string_view format : kFormats) {
    const ProcessResult result = run_fixture(
        format, {"--exact", "contain::passes_after_its_forked_child_floods_the_result_pipe"});
    expect_status(result, exit_status::kFailed, format);
    runner::check(result.peak_memory_kib < kFloodMemoryLimitKib,
                  std::string(format) + ": the runner peaked at " +
                      std::to_string(result.peak_memory_kib) + " KiB");
    expect_in(report_of(format, result).text(),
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
        {kContainmentFixture, "--timeout", "20", "--exact", "contain::writes_a_line",
         "contain::passes"},
        {.environment = {"CONTAIN_BLOCKED_READER=1", "CONTAIN_HAMMER_LINES=1", sanitizer}});
    expect_status(result, exit_status::kPassed, "run " + std::to_string(run));
  }
}

SELFTEST_TEST()
void the_programs_sigchld_handler_hears_of_its_own_child() {
  // The fixture's main exits with kChildEndUnheard when its child ended during the run unheard by
  // its handler.
  const ProcessResult result =
      run_fixture("pretty", {"--exact", "contain::ends_a_child_of_the_programs"});
  expect_status(result, exit_status::kPassed, "the run");
}

SELFTEST_TEST()
void a_test_starts_with_the_programs_signal_mask_and_sigpipe() {
  const std::vector<std::string> args{kContainmentFixture, "--exact",
                                      "contain::has_the_programs_signal_mask_and_sigpipe"};
  for (const std::vector<int>& ignored :
       {std::vector<int>{}, std::vector<int>{SIGPIPE}, std::vector<int>{SIGTSTP}}) {
    const ProcessResult result = run_process(args, {.ignored = ignored});
    runner::check(result.status == exit_status::kPassed,
                  (ignored.empty() ? std::string()
                                   : "signal " + std::to_string(ignored.front()) + " ignored: ") +
                      "exit status " + std::to_string(result.status) + "\n" + result.out);
  }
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
  const ScratchFolder folder;
  const std::string out = folder.file("report");
  {
    std::vector<std::string> args{kFloodFixture, "--format", std::string(format), "--test-threads",
                                  "2"};
    args.insert(args.end(), filters.begin(), filters.end());
    const ProcessResult result = run_process(args, {.environment = environment, .out_path = out});
    const std::string label = std::string(format) + " (" + std::to_string(tests) + " tests)";
    expect_status(result, exit_status::kFailed, label);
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
    std::vector<std::string> args{kContainmentFixture,
                                  "--format",
                                  "json",
                                  "--show-output",
                                  "--test-threads",
                                  run.run == kByItself ? "4" : std::to_string(names.size())};
    if (run.run == kTimeout) {
      args.insert(args.end(), {"--timeout", "1"});
    }
    args.emplace_back("--exact");
    args.insert(args.end(), names.begin(), names.end());
    const ProcessResult result = run.run == kInterrupt
                                     ? run_process(args, {.own_group = true,
                                                          .cue = "a shape's test is up",
                                                          .cue_count = names.size(),
                                                          .signal = SIGINT,
                                                          .limit = kLimit})
                                     : run_process(args, {.own_group = true, .limit = kLimit});
    if (result.overran) {
      for (const std::string& name : names) {
        differences.push_back(name + ": its run did not end within " +
                              std::to_string(kLimit.count()) + " s, and was killed");
      }
      continue;
    }
    const ReadReport report = parse_read_report(read_report("json", result.out).text());
    for (const ShapeRow& row : kShapeRows) {
      if (row.run == run.run) {
        std::ranges::move(differences_in(row, report), std::back_inserter(differences));
      }
    }
    // The fixture's main exits with kOwnHelperDied when its own helper did not outlive the run,
    // and with kProcessLeftBelow when a process is left below it; an interrupted one ends by the
    // signal before it can look.
    const int expected =
        run.run == kInterrupt ? exit_status::killed_by(SIGINT) : exit_status::kFailed;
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

/// A process as the runner finds it below itself: `pid`, `parent`, `group`, ended or not.
runner::ProcessInfo found(pid_t pid, pid_t parent, pid_t group, bool ended = false) {
  return runner::ProcessInfo{
      .pid = pid, .parent = parent, .group = group, .command = "p", .ended = ended};
}

/// Waits up to `patience` for process `pid` to have no live thread, reaping it where it came to
/// this process (a subreaper, as a test's process is); whether it ended.
bool ends_within(int pid, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    waitpid(pid, nullptr, WNOHANG | __WALL);
    if (!has_live_thread(pid)) {
      return true;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// What is wrong with the process that keeps the tests' groups beside `runner`, a run whose only
/// test's process is `test`: found as the child of the runner, other than the test's, that leads
/// a group of its own (the program's own children are in the program's group). It must hold
/// nothing of the runner's or the program's but its one socket and pidfds (the runner's, the
/// tests'), block nothing and handle nothing, so that it hears of the runner's end, and only of
/// that.
/// Whether the build's sanitizer keeps a handler of its own on every signal (ThreadSanitizer).
#if defined(SELFTEST_THREAD_SANITIZER)
constexpr bool kSanitizerCatchesEverySignal = true;
#else
constexpr bool kSanitizerCatchesEverySignal = false;
#endif

std::vector<std::string> faults_of_the_keeper(int runner, int test) {
  std::optional<runner::ProcessInfo> keeper;
  for (const pid_t child : runner::children_of(runner)) {
    std::optional<runner::ProcessInfo> info = runner::read_process(child);
    if (child != test && info && info->group == child) {
      keeper = std::move(info);
    }
  }
  if (!keeper) {
    return {"no process keeps the tests' groups beside the runner"};
  }
  std::vector<std::string> faults;
  const std::string folder = "/proc/" + std::to_string(keeper->pid);
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:")) {
      ++sockets;
    } else if (target != "anon_inode:[pidfd]") {
      faults.push_back("the keeper holds " + target);
    }
  }
  if (sockets != 1) {
    faults.push_back("the keeper holds " + std::to_string(sockets) + " sockets");
  }
  std::ifstream status(folder + "/status");
  for (std::string line; std::getline(status, line);) {
    const bool blocked = line.starts_with("SigBlk:");
    const bool caught = !kSanitizerCatchesEverySignal && line.starts_with("SigCgt:");
    if ((blocked || caught) &&
        line.find_first_not_of('0', line.find_first_not_of(" \t", 7)) != std::string::npos) {
      faults.push_back("the keeper inherited the runner's signals: " + line);
    }
  }
  return faults;
}

SELFTEST_TEST()
void a_runner_killed_outright_takes_its_tests_processes_and_groups_with_it() {
  // Each row: a test of the containment fixture that names its process (and its helper), says
  // it waits, and stays; the runner is then killed with SIGKILL, which it cannot see. Where the
  // thread that set the parent-death signal is gone, or for a helper in the group, only the
  // keeper of the tests' groups ends them.
  struct Row {
    std::string_view test;
    std::string_view label;
  };
  constexpr std::array kRows{
      Row{"hangs_until_the_runner_ends", "it hangs in its main thread"},
      Row{"execs_sleep_from_its_main_thread_until_the_runner_ends", "its main thread execs sleep"},
      Row{"execs_sleep_from_a_second_thread_until_the_runner_ends",
          "a second thread execs sleep and is the process"},
      Row{"keeps_a_helper_in_its_group_until_the_runner_ends", "it keeps a helper in its group"},
  };
  constexpr std::chrono::seconds kPatience{5};
  std::vector<std::string> differences;
  for (const Row& row : kRows) {
    const std::string label(row.label);
    std::vector<std::string> keeper_faults;
    const ProcessResult result = run_process(
        {kContainmentFixture, "--nocapture", "--exact", "contain::" + std::string(row.test)},
        {.cue = "waiting for the runner to end",
         .drive =
             [&](int runner, std::string_view err) {
               // The keeper sets itself up while the runner goes on: it is given a moment.
               const int test = first_pid_after(err, "the test's process is ");
               const auto give_up = std::chrono::steady_clock::now() + kPatience;
               while (!(keeper_faults = faults_of_the_keeper(runner, test)).empty() &&
                      std::chrono::steady_clock::now() < give_up) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
               }
               kill(runner, SIGKILL);
             },
         .limit = std::chrono::seconds(60)});
    for (const std::string& fault : keeper_faults) {
      differences.push_back(label + ": " + fault);
    }
    if (result.status != exit_status::killed_by(SIGKILL)) {
      differences.push_back(label + ": the runner was not killed outright (status " +
                            std::to_string(result.status) + ")");
    }
    std::vector<int> left = pids_after(result.err, "the test's process is ");
    std::ranges::copy(helpers_named_in(result.err), std::back_inserter(left));
    if (left.empty()) {
      differences.push_back(label + ": no process named:\n" + result.err);
    }
    for (const int pid : left) {
      if (!ends_within(pid, kPatience)) {
        differences.push_back(label + ": process " + std::to_string(pid) +
                              " outlived the runner by " + std::to_string(kPatience.count()) +
                              " s");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
      }
    }
    // The program's own helper outlives the runner, as it should: it is this check's to end.
    if (const int own = first_pid_after(result.err, "the program's own helper is process ");
        own > 0) {
      kill(own, SIGKILL);
      waitpid(own, nullptr, __WALL);
    }
    // The keeper, and the program's child that waits for the program's end, come here too; both
    // leave by themselves once the runner is gone.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!runner::children_of(getpid()).empty() && std::chrono::steady_clock::now() < give_up) {
      while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  runner::check(differences.empty(), [&] {
    std::string text;
    for (const std::string& difference : differences) {
      text += difference + "\n";
    }
    return text;
  }());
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
    const runner::ProcessSettings settings{.processes = 1,
                                           .limits = {.timeout = std::chrono::nanoseconds(1)}};
    const runner::SignalBlock no_watch(nullptr);
    base::Result<runner::SupervisedTest> test =
        runner::SupervisedTest::start(kPasses[0], settings, no_watch);
    runner::check(test.has_value(), "no child was started");
    while (!test->child().has_ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<const runner::TestCase*> tests{kPasses.data()};
    RecordingReporter reporter;
    runner::TestSchedule schedule(tests, false, reporter);
    const auto now = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const runner::RunStop stop =
        interrupted ? runner::RunStop{.reason = runner::StopReason::signal, .signal = SIGINT}
                    : runner::RunStop{};
    // Its exit is left for a later wake-up, as when the look came before it: this one acts on
    // the deadline or the interrupt only.
    static_cast<void>(test->advance({.now = now, .stop = stop, .exited = false}, {}, schedule));
    runner::check(test->recorded() && test->life().reported(), "the record was not read");
    static_cast<void>(test->advance({.now = now, .stop = stop, .exited = true}, {}, schedule));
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
      const runner::RecordBytes record = runner::encode_record(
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
  const ScratchFolder scratch;
  const std::filesystem::path& empty = scratch.path();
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
    const WatchedExecutor processes(runner::ProcessSettings{
        .processes = 2, .limits = {.grace_period = std::chrono::milliseconds(200)}});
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
}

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
      run_process({kCrashFixture, "--timeout", std::string(kCrashTimeout), "--show-output"});
  expect_status(pretty, exit_status::kFailed, "pretty");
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

  const ProcessResult terse =
      run_process({kCrashFixture, "--timeout", std::string(kCrashTimeout), "-q"});
  expect_status(terse, exit_status::kFailed, "terse");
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
      run_process({kCrashFixture, "--nocapture", "--exact", "crash::writes_then_aborts"});
  expect_status(direct, exit_status::kFailed, "--nocapture");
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
        run_process({kCrashFixture, "--timeout", std::string(kCrashTimeout), "--show-output",
                     "--format", std::string(format)});
    expect_status(result, exit_status::kFailed, format);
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

/// A process found earlier is signalled only while its pid still names it: an entry whose start
/// time is not the living process's own (the process that had the pid before the kernel gave it
/// again) is taken as gone, and nothing reaches the process that has the pid now.
SELFTEST_TEST()
void a_pid_given_to_a_later_process_is_never_signalled() {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) {
      pause();
    }
  }
  runner::check(child > 0, "no child was started");
  // Waits up to 10 s for the child's end (a sanitizer's runtime may hold a signal a while after
  // the fork), then ends it with SIGKILL; returns its status.
  const auto end_child = [&](int signal) {
    kill(child, signal);
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= give_up) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
  };
  const std::optional<runner::ProcessInfo> found = runner::read_process(child);
  if (!found || found->start_time == 0) {
    static_cast<void>(end_child(SIGKILL));
    runner::fail("the child's start time cannot be read, so no earlier process can be told apart");
  }
  runner::ProcessInfo earlier = *found;
  earlier.start_time -= 1;
  const runner::Signalled sent = runner::signal_process(earlier, SIGKILL);
  const bool alive = waitpid(child, nullptr, WNOHANG) == 0;
  const runner::Signalled own = runner::signal_process(*found, SIGTERM);
  const int status = end_child(0);
  runner::check(sent == runner::Signalled::gone && alive,
                "the process that has the pid now was signalled for an earlier one");
  runner::check(
      own == runner::Signalled::sent && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM,
      "the process found was not signalled while its pid named it");
}

/// A test that ignores SIGTERM and holds no pipe of the runner's is ended by the kill that follows
/// an interrupt, and only SIGCHLD says so at once (a killed test is looked for again a grace
/// period later, should that wake-up be lost). Three runs, since the moment it comes varies; the
/// race itself cannot be forced, and the model holds that every test has a moment to be looked at.
SELFTEST_TEST()
void an_interrupted_test_that_holds_no_pipe_is_still_reaped() {
  for (int run = 1; run <= 3; ++run) {
    const std::string label = "run " + std::to_string(run);
    const ProcessResult result = run_process(
        {kContainmentFixture, "--exact", "contain::hangs_ignoring_sigterm_without_its_pipes"},
        {.own_group = true,
         .cue = "a test without its pipes is up",
         .signal = SIGINT,
         .limit = std::chrono::seconds(30)});
    runner::check(!result.overran, label + ": the run waited for good, and was killed");
    expect_status(result, exit_status::killed_by(SIGINT), label);
    expect_in(result.out, "test killed: the run was stopped by signal SIGINT", label);
  }
}

#if defined(SELFTEST_ADDRESS_SANITIZER) || defined(SELFTEST_THREAD_SANITIZER)
SELFTEST_TEST()
void a_sanitizer_report_fails_its_test_even_without_halting() {
  // Told to carry on after a report, the sanitizer lets the test finish; the runner must still
  // fail it. (AddressSanitizer in this build never recovers: it is built without recovery.)
  const ProcessResult result =
      run_process({kCrashFixture, "--exact", "crash::sanitizer_reports"},
                  {.environment = {"TSAN_OPTIONS=halt_on_error=0",
                                   "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1"}});
  expect_status(result, exit_status::kFailed, "halt_on_error=0");
  expect_in(result.out, "  FAILED   crash::sanitizer_reports", "halt_on_error=0");
#if defined(SELFTEST_THREAD_SANITIZER)
  expect_in(result.out, "test failed: ThreadSanitizer reported it", "halt_on_error=0");
#endif
}
#endif

constexpr auto kChecks = runner::sorted_tests({
#include "checks/containment_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kChecks, argc, argv);
}
