// Running a program to completion and collecting its exit status and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
  /// The peak resident memory of the process or of any process it waited for, whichever is
  /// larger (as Linux reports it): a runner's test processes start as copies of it, so theirs is
  /// the runner's at the fork and what the test adds.
  long peak_memory_kib = 0;
  bool overran = false;  ///< it ran past its limit and was killed
};

/// Runs `argv` (the program's path first) with `input` on its standard input, in this process's
/// environment with the "NAME=value" entries of `environment` added or replaced.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        std::string_view input = {},
                                        const std::vector<std::string>& environment = {});

/// Runs `argv`, and sends it `signal` once its standard error holds `cue`; as run_process.
[[nodiscard]] ProcessResult run_process_until(const std::vector<std::string>& argv,
                                              std::string_view cue, int signal);

/// Runs `argv` as a process group of its own, with the signals `ignored` ignored and the
/// `environment` added; once its standard error holds `cue`, calls `drive` with the program's id
/// and its standard error so far, then waits for its end; as run_process.
[[nodiscard]] ProcessResult run_process_driven(
    const std::vector<std::string>& argv, std::string_view cue,
    const std::function<void(int pid, std::string_view err)>& drive,
    const std::vector<int>& ignored = {}, const std::vector<std::string>& environment = {});

/// How run_process_interrupted() starts a program and interrupts it.
struct Interruption {
  std::string_view cue;       ///< sent once the program's standard error holds this
  int signal = 0;             ///< what is sent
  bool whole_group = false;   ///< start the program as a process group, and signal the group
  std::vector<int> ignored;   ///< signals the program starts with ignored, as under nohup
  std::size_t cue_count = 1;  ///< sent once the cue is there this many times
  /// Once this is over (from the start), the program is killed with SIGKILL (its group, where it
  /// leads one); zero for no limit.
  std::chrono::seconds limit{0};
};

/// Runs `argv` as a process group of its own, killed (the group) if it runs past `limit`; as
/// run_process.
[[nodiscard]] ProcessResult run_process_within(const std::vector<std::string>& argv,
                                               std::chrono::seconds limit);

/// Runs `argv`, interrupting it as `interruption` says; as run_process.
[[nodiscard]] ProcessResult run_process_interrupted(const std::vector<std::string>& argv,
                                                    const Interruption& interruption);

/// How run_process_closing_output() closes a program's output early, as `| head -n 1` does.
struct ClosedOutput {
  std::string_view cue;  ///< the output is closed once the first line is read and this is on
                         ///< the program's standard error
  std::string go_file;   ///< created once the output is closed
  bool socket = false;   ///< the output is a socket (as a service manager's journal is), not a pipe
};

/// Runs `argv` with its standard output a pipe, of which only the first line is read before it is
/// closed as `closing` says; as run_process, with `out` the line read.
[[nodiscard]] ProcessResult run_process_closing_output(
    const std::vector<std::string>& argv, const ClosedOutput& closing,
    const std::vector<std::string>& environment = {});

/// Runs `argv` with its standard output written to the file `out_path` (left there; `out` stays
/// empty), for an output too large to hold; as run_process otherwise.
[[nodiscard]] ProcessResult run_process_into(const std::vector<std::string>& argv,
                                             const std::string& out_path,
                                             const std::vector<std::string>& environment = {});

/// The report `report` as checks/read_report.py reads it in `kind` (json, junit or listing); a
/// report that Python's parsers reject stops the test.
[[nodiscard]] std::string read_report(std::string_view kind, const std::string& report);

/// The process ids written after each `cue` in `text` ("started helper 4242").
[[nodiscard]] std::vector<int> pids_after(std::string_view text, std::string_view cue);

/// Whether a process with the id `pid` exists (a zombie included).
[[nodiscard]] bool process_exists(int pid);

}  // namespace checks
