#include "runner/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/command_line/options.hpp"
#include "runner/command_line/selection.hpp"
#include "runner/command_line/test_environment.hpp"
#include "runner/core/closed_output.hpp"
#include "runner/core/expanded_table.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/run_end.hpp"
#include "runner/core/test_schedule.hpp"
#include "runner/core/thread_executor.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_coverage.hpp"
#include "runner/process/process_executor.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/json_report.hpp"
#include "runner/reports/report_file.hpp"
#include "runner/run_reports.hpp"
#include "runner/version.hpp"

// NOLINTNEXTLINE(readability-redundant-declaration): POSIX leaves it to the program to declare
extern char** environ;

namespace runner {
namespace {

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

unsigned worker_count(const Options& options, std::size_t selected) {
  const unsigned wanted =
      options.threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<unsigned>(std::clamp<std::size_t>(selected, 1, wanted));
}

/// The program's environment without the variables of a test harness, for its tests' processes;
/// empty where none of them is set. The entries are the program's own strings.
std::vector<char*> environment_for_tests() {
  std::vector<char*> kept;
  bool left_out = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (std::ranges::find(kHarnessVariables, name) != kHarnessVariables.end()) {
      left_out = true;
    } else {
      kept.push_back(*entry);
    }
  }
  if (!left_out) {
    return {};
  }
  kept.push_back(nullptr);
  return kept;
}

std::unique_ptr<Executor> make_executor(const Options& options, unsigned workers,
                                        SignalWatch* signals, char** environment) {
  switch (options.isolation) {
    case Isolation::thread:
      return make_thread_executor(workers, options.nocapture);
    case Isolation::process:
      break;
  }
  return make_process_executor(ProcessSettings{.processes = workers,
                                               .nocapture = options.nocapture,
                                               .limits = {.timeout = options.timeout},
                                               .environment = environment},
                               *signals);
}

/// What holds the signals of a run from its first line until its report files are in place, so that
/// no signal leaves a report half written: in process mode the watch, through which an interrupt
/// ends the running tests; in thread mode, where a test cannot be ended, only SIGPIPE is held, so
/// that a closed console fails its writes instead of ending the runner before the files are placed.
struct RunSignals {
  std::unique_ptr<SignalWatch> watch;
  std::optional<BrokenPipeBlock> broken_pipe;

  /// An error in process mode when the watch could not start: the runner would hear of no
  /// child's end, and could end no test on an interrupt.
  base::Result<void> started;

  explicit RunSignals(Isolation isolation) {
    if (isolation == Isolation::thread) {
      broken_pipe.emplace();
    } else if (base::Result<std::unique_ptr<SignalWatch>> made = SignalWatch::start()) {
      watch = std::move(*made);
    } else {
      started = std::unexpected(
          base::Error("cannot run tests in processes: " + std::string(made.error().message())));
    }
  }

  /// The signal that the run must end by, now that its reports are complete: the one that
  /// stopped it, or one that came while the reports were written, or SIGPIPE for a console
  /// whose reader has gone. 0 for none.
  [[nodiscard]] int ending(const RunSummary& summary) {
    int late = 0;
    bool output_closed = false;
    if (watch != nullptr) {
      // Ctrl-Z while the reports were written: the runner pauses now, with no test to pause.
      if (const int pause = watch->take_pause(); pause != 0) {
        watch->pause_self(pause);
      }
      late = watch->finish();
      output_closed = watch->own_write_failed();
    } else if (broken_pipe) {
      output_closed = broken_pipe->raised();
    }
    return RunEnd::ending_signal(summary.stop, late, output_closed || standard_output_closed());
  }

  /// Gives the program back its handlers and its signal mask.
  void end() {
    watch.reset();
    broken_pipe.reset();
  }
};

/// Ends this process by `signal`'s default action, as a Unix tool that was interrupted does, so
/// that a calling shell sees a child killed by it (and a loop in a script stops there). Returns
/// where the program ignores the signal (a SIGPIPE that a program ignores is its choice to see
/// the error instead), or where the signal does not end the process after all.
void die_by(int signal) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    return;
  }
  // The runner's own streams only: fflush(nullptr) would wait for every FILE's lock, which a
  // thread of the program may hold for good (one blocked in fgets).
  std::fflush(stdout);
  std::fflush(stderr);
  write_child_coverage();  // a coverage build's counters, which an end by signal would not write
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(signal, &by_default, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

/// What a run whose selection is empty says: the filters given, as they were typed.
std::string empty_selection_message(const std::string& program, const Options& options) {
  std::string given;
  for (const std::string& filter : options.filters) {
    given += ' ';
    given += shell_quoted(filter);
  }
  for (const std::string& skip : options.skips) {
    given += " --skip ";
    given += shell_quoted(skip);
  }
  if (options.exact && !given.empty()) {
    given += " --exact";
  }
  if (options.ignored == IgnoredTests::only) {
    given += " --ignored";
  }
  if (given.empty()) {
    return program + ": the program has no tests to run";
  }
  return program + ": no test matches the filters given (" + given.substr(1) + "; see " + program +
         " --list)";
}

/// Opens /dev/null on each standard descriptor that is closed (standard input for reading,
/// output and error for writing), before the runner opens any file of its own: a report file
/// would otherwise take the lowest free number, 1 when the runner was started with `>&-`, and
/// receive the console's report. A closed output stays as quiet as before.
base::Result<void> open_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // Opened on fd itself: the lowest free number, the lower ones being open by now.
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened != fd) {
      if (opened >= 0) {
        close(opened);
      }
      return std::unexpected(
          base::Error("cannot open /dev/null on the closed descriptor " + std::to_string(fd)));
    }
  }
  return {};
}

/// The variables of a test harness, read where they are set.
std::optional<std::string> from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

/// Creates `path`, or updates its time where it exists, as touch(1) does.
base::Result<void> touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0 || futimens(fd, nullptr) != 0) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    return std::unexpected(
        base::Error("cannot touch '" + path + "': " + std::generic_category().message(error)));
  }
  close(fd);
  return {};
}

/// The harness's file that says the run has not ended in order: made when the run starts, and
/// removed when run() returns. A run ended by a signal, or a runner killed, leaves it.
class PrematureExitMark {
 public:
  explicit PrematureExitMark(std::optional<std::string> path) : path_(std::move(path)) {}
  PrematureExitMark(const PrematureExitMark&) = delete;
  PrematureExitMark& operator=(const PrematureExitMark&) = delete;
  ~PrematureExitMark() {
    if (path_) {
      unlink(path_->c_str());
    }
  }

 private:
  std::optional<std::string> path_;
};

}  // namespace

int run(std::span<const TestCase> given_table, std::span<const char* const> args) {
  // A table-driven test is a test per row from here on: listed, selected and run as any other.
  const ExpandedTable expanded(given_table);
  const std::span<const TestCase> table = expanded.tests();
  const std::string program = args.empty() ? "selftest" : args.front();
  if (base::Result<void> opened = open_closed_standard_descriptors(); !opened) {
    write_error_line(program + ": " + std::string(opened.error().message()));
    return kBadCommandLine;
  }
  // A table built at compile time is sorted there; one merged from a program's files is sorted
  // as it starts, and two tests of one name (in anonymous namespaces of two files) meet here.
  if (const auto twin = std::ranges::adjacent_find(
          table, [](const TestCase& a, const TestCase& b) { return !(a.name < b.name); });
      twin != table.end()) {
    const TestCase& next = *std::next(twin);
    write_error_line(
        twin->name == next.name
            ? program + ": two tests are named " + std::string(twin->name) + " (" +
                  std::string(twin->location.file) + ":" + std::to_string(twin->location.line) +
                  " and " + std::string(next.location.file) + ":" +
                  std::to_string(next.location.line) +
                  "): rename one, or move it into a namespace of its own"
            : program + ": the table is not sorted by name (" + std::string(twin->name) +
                  " stands before " + std::string(next.name) + "): build it with " +
                  "runner::sorted_tests");
    return kBadCommandLine;
  }
  std::vector<std::string_view> arguments;
  for (const char* arg : args.subspan(args.empty() ? 0 : 1)) {
    arguments.emplace_back(arg);
  }

  base::Result<Options> parsed = parse_command_line(arguments);
  if (!parsed) {
    write_error_line(program + ": " + std::string(parsed.error().message()) + " (see " + program +
                     " --help)");
    return kBadCommandLine;
  }
  if (parsed->help) {
    write_out(help_text(program));
    return kAllPassed;
  }
  if (parsed->version) {
    write_out("selftest runner " + std::string(kVersion) + "\n");
    return kAllPassed;
  }
  // What a test harness (Bazel) sets fills in what the command line leaves unsaid.
  base::Result<HarnessDuties> duties = apply_test_environment(*parsed, program, from_environment);
  if (!duties) {
    write_error_line(program + ": " + std::string(duties.error().message()) + " (see " + program +
                     " --help)");
    return kBadCommandLine;
  }
  const PrematureExitMark premature_exit(duties->premature_exit_file);
  for (const std::optional<std::string>& file :
       {duties->premature_exit_file, duties->shard_status_file}) {
    if (base::Result<void> touched = file ? touch(*file) : base::Result<void>{}; !touched) {
      write_error_line(program + ": " + std::string(touched.error().message()));
      return kBadCommandLine;
    }
  }
  if (duties->temporary_directory) {
    // The runner's own temporary files and its tests' go where the harness says. Set before the
    // run starts a thread or a process; a thread of the program's that reads its environment
    // meanwhile races with the harness's wish itself.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("TMPDIR", duties->temporary_directory->c_str(), 1);
  }
  const Options& options = *parsed;

  // Opened before anything runs, so that a path that cannot be written is a bad command line.
  base::Result<std::vector<ReportFile>> files = open_report_files(options);
  if (!files) {
    write_error_line(program + ": " + std::string(files.error().message()) + " (see " + program +
                     " --help)");
    return kBadCommandLine;
  }

  Selection selection = select_tests(table, options);
  // Judged before the partition: a share may well be empty where there are more machines than
  // tests, but filters that select nothing are a mistake that would otherwise pass unseen.
  const bool nothing_selected = selection.tests.empty();
  if (nothing_selected && (options.list || options.no_tests != NoTests::pass)) {
    write_error_line(empty_selection_message(program, options));
    if (!options.list && options.no_tests == NoTests::fail) {
      return kBadCommandLine;
    }
  }
  if (options.partition) {
    std::vector<const TestCase*> share = share_of(selection.tests, *options.partition);
    selection.filtered_out += selection.tests.size() - share.size();
    selection.tests = std::move(share);
  }
  if (options.list) {
    if (options.format == OutputFormat::json) {
      write_out(json_listing(selection.tests));
    } else {
      std::string names;
      for (const TestCase* test : selection.tests) {
        names += test->name;
        names += '\n';
      }
      write_out(names);
    }
    return kAllPassed;
  }

  // Built before the first fork, which then has only to point at it.
  std::vector<char*> test_environment = environment_for_tests();

  // From the run's first line until its report files are in place (until then, a signal ends
  // the runner before it has written a word, and a file opened beside its path is dropped).
  RunSignals signals(options.isolation);
  if (!signals.started) {
    write_error_line(program + ": " + std::string(signals.started.error().message()));
    return kBadCommandLine;
  }

  if (options.isolation == Isolation::process) {
    // Unbuffered before any child is forked, so that what a test prints before it crashes has
    // reached the runner; each child changing it itself would copy a page of the C library. The
    // reports write whole texts and flush them anyway.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  RunReports reports(options, program, *files);
  const unsigned workers = worker_count(options, selection.tests.size());
  const std::unique_ptr<Executor> executor =
      make_executor(options, workers, signals.watch.get(),
                    test_environment.empty() ? nullptr : test_environment.data());
  const RunSummary summary = run_tests(selection.tests,
                                       RunStart{.selected = selection.tests.size(),
                                                .filtered_out = selection.filtered_out,
                                                .workers = workers,
                                                .isolation = options.isolation},
                                       options.ignored != IgnoredTests::report, *executor,
                                       reports.reporter(), options.max_fail);
  // The reports are complete, an interrupted run's too, and the files were put in place as each
  // ended, before the interrupt takes its course.
  const bool files_placed = reports.files_placed();
  const int ending = signals.ending(summary);
  signals.end();
  if (ending != 0) {
    // The tests are ended and the reports complete: now the signal takes its course.
    die_by(ending);
    return 128 + ending;
  }
  return RunEnd::passed(summary, files_placed) ? kAllPassed : kSomeFailed;
}

}  // namespace runner
