// The checks' one harness: running a program, a scratch folder and its files, a report read in
// any format, and the expectations that the checks share.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/exit_status.hpp"

namespace checks {

/// The programs that the checks run, as this build made them.
inline const std::string kSelftest = SELFTEST_PROGRAM;
inline const std::string kRunnerFixture = RUNNER_FIXTURE_PROGRAM;
inline const std::string kCrashFixture = CRASH_FIXTURE_PROGRAM;
inline const std::string kContainmentFixture = CONTAINMENT_FIXTURE_PROGRAM;
inline const std::string kSignalFixture = SIGNAL_FIXTURE_PROGRAM;

/// The self-test program's tests, in table order.
inline constexpr std::string_view kBenchmarkTest =
    "tests::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity";
inline constexpr std::string_view kBindingTest =
    "tests::randomized_binding_values_follow_logical_slice_order";
inline constexpr std::string_view kMlpTest =
    "tests::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions";

struct ProcessResult {
  int status = -1;  ///< exit status, or exit_status::killed_by() the signal that ended the process
  std::string out;
  std::string err;
  /// The peak resident memory of the process or of any process it waited for, whichever is
  /// larger (as Linux reports it): a runner's test processes start as copies of it, so theirs is
  /// the runner's at the fork and what the test adds.
  long peak_memory_kib = 0;
  bool overran = false;  ///< it ran past its limit and was killed
};

/// How run_process() closes a program's output early, as `| head -n 1` does.
struct ClosedOutput {
  std::string_view cue;  ///< the output is closed once the first line is read and this is on
                         ///< the program's standard error
  std::string go_file;   ///< created once the output is closed
  bool socket = false;   ///< the output is a socket (as a service manager's journal is), not a pipe
};

/// How run_process() starts a program, feeds it and drives it; the defaults run it as a shell
/// would, with empty input, and wait for its end.
struct ProcessOptions {
  std::string_view input{};  ///< on its standard input
  /// "NAME=value" entries added to this process's environment, or replacing its own.
  std::vector<std::string> environment{};
  std::vector<int> ignored{};  ///< signals the program starts with ignored, as under nohup
  /// The program leads a process group of its own, and what is sent to it (the signal, the
  /// limit's SIGKILL) goes to the group.
  bool own_group = false;
  /// Once the program's standard error holds this `cue_count` times, `drive` is called, or else
  /// `signal` is sent; a program that ends before is waited for.
  std::string_view cue{};
  std::size_t cue_count = 1;
  int signal = 0;
  /// Called at the cue with the program's id and its standard error so far.
  std::function<void(int pid, std::string_view err)> drive{};
  /// Once this is over (from the start), the program is killed with SIGKILL; zero for no limit.
  std::chrono::seconds limit{0};
  /// Standard output goes to this file (left there; `out` stays empty), for an output too large
  /// to hold.
  std::string out_path{};
  /// Standard output is a pipe of which only the first line is read (`out`) before it is closed.
  std::optional<ClosedOutput> closed_output{};
};

/// Runs `argv` (the program's path first) as `options` say, to its end.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

/// The process ids written after each `cue` in `text` ("started helper 4242").
[[nodiscard]] std::vector<int> pids_after(std::string_view text, std::string_view cue);

/// The first process id written after `cue` in `text`, or 0.
[[nodiscard]] int first_pid_after(std::string_view text, std::string_view cue);

/// The ids after each "started helper " that the fixtures' tests print.
[[nodiscard]] std::vector<int> helpers_named_in(std::string_view text);

/// Whether a process with the id `pid` exists (a zombie included).
[[nodiscard]] bool process_exists(int pid);

/// A folder of its own for a check's files, removed with all it holds when the object ends.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// The path of `name` in the folder; file("") is the folder's path with a slash at its end.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }
  /// The names of the entries in the folder, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

/// The bytes of the file at `path`; a file that cannot be opened stops the test.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

/// How often `part` is in `text`.
[[nodiscard]] std::size_t occurrences(std::string_view text, std::string_view part);

/// A report as the checks read it, whatever its format: pretty as the runner wrote it, JSON Lines
/// and JUnit as checks/read_report.py prints them, once Python's parsers and the schemas have
/// passed them. The questions asked of it are the same in every format.
class Report {
 public:
  Report(std::string_view format, std::string text) : format_(format), text_(std::move(text)) {}

  [[nodiscard]] const std::string& text() const { return text_; }
  /// Whether the report says that the test `name` ended with `outcome` (passed, failed).
  [[nodiscard]] bool says_outcome(std::string_view name, std::string_view outcome) const;
  /// What the report shows of the test `name`'s output; a report that shows none stops the test.
  [[nodiscard]] std::string output_of(std::string_view name) const;
  /// Whether the report's summary counts `passed` passed and `failed` failed tests.
  [[nodiscard]] bool counts(std::size_t passed, std::size_t failed) const;
  /// Whether the report names processes left running that no test could be failed for.
  [[nodiscard]] bool names_strays() const;
  /// The kind and the message ("leak \"test leaked ...\"") that a machine report gives as the
  /// cause of the test `name`'s failure; the pretty report says its cause in the output only.
  [[nodiscard]] std::optional<std::string> cause_of(std::string_view name) const;

 private:
  [[nodiscard]] bool pretty() const { return format_ == "pretty"; }

  std::string format_;
  std::string text_;
};

/// The report `written` in `format` (pretty, json, junit, or listing for a JSON listing); a
/// report that Python's parsers reject stops the test.
[[nodiscard]] Report read_report(std::string_view format, const std::string& written);

/// The command line that runs `program` with `args`.
[[nodiscard]] std::vector<std::string> command(const std::string& program,
                                               std::vector<std::string> args);

/// Tests that finish normally are reported alike in both isolation modes.
inline constexpr std::string_view kIsolationModes[] = {"process", "thread"};

/// `args` run with --isolation `mode`.
[[nodiscard]] std::vector<std::string> in_mode(std::string_view mode,
                                               std::vector<std::string> args);

/// `text` with the line numbers after `file` ("runner_fixture.cpp:") replaced by N, so that checks
/// do not depend on where the fixture's checks stand.
[[nodiscard]] std::string without_line_numbers(std::string_view text,
                                               std::string_view file = "runner_fixture.cpp:");

/// The report `written` in `format` read as read_report() reads it, with the runner fixture's
/// line numbers left out.
[[nodiscard]] std::string read_fixture_report(std::string_view format, const std::string& written);

/// Stops the test unless `result` ended with `status`, showing what the process printed.
void expect_status(const ProcessResult& result, int status, std::string_view label);

/// Stops the test unless `text` holds `part`.
void expect_in(std::string_view text, std::string_view part, std::string_view label);

/// Stops the test if `text` holds `part`.
void expect_not_in(std::string_view text, std::string_view part, std::string_view label);

/// Stops the test unless every helper named in `result`'s standard output (at least `expected`
/// of them) is gone once the runner has exited, whoever's it was.
void expect_helpers_gone(const ProcessResult& result, std::size_t expected, std::string_view label);

}  // namespace checks
