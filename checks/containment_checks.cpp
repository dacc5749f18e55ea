// The project's tests of how the runner contains a test's process tree: the helpers it leaves,
// its standard input, a flood of output and a hang that ignores SIGTERM, each run as a process
// and judged by its report and by what is left alive afterwards.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "checks/process.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

const std::string kFixture = CONTAINMENT_FIXTURE_PROGRAM;

/// The runner's peak memory while a test floods: the bound is 1 MiB a test, so 64 MiB leaves room
/// for the program and a sanitizer's runtime, and none for the 512 MiB written.
constexpr long kFloodMemoryLimitKib = 64L * 1024;

constexpr std::array<std::string_view, 3> kFormats{"pretty", "json", "junit"};

ProcessResult run_fixture(std::string_view format, std::vector<std::string> args) {
  args.insert(args.begin(), {kFixture, "--format", std::string(format)});
  return run_process(args);
}

/// The ids after each "started helper " that the fixture's tests print.
std::vector<int> helpers_named_in(std::string_view text) {
  constexpr std::string_view kCue = "started helper ";
  std::vector<int> pids;
  for (std::size_t at = text.find(kCue); at != std::string_view::npos;
       at = text.find(kCue, at + 1)) {
    int pid = 0;
    const char* digits = text.data() + at + kCue.size();
    if (std::from_chars(digits, text.data() + text.size(), pid).ec == std::errc()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

void expect_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(text.find(part) != std::string_view::npos,
                std::string(label) + ": \"" + std::string(part) + "\" is missing from:\n" +
                    std::string(text.substr(0, 8192)));
}

/// The report read in a format that says the same in each: pretty as written, the others as
/// checks/read_report.py prints them.
std::string readable(std::string_view format, const ProcessResult& result) {
  return format == "pretty" ? result.out : read_report(format, result.out);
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

constexpr auto kTable = runner::sorted_tests({
#include "checks/containment_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
