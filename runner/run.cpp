#include "runner/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runner/command_line/options.hpp"
#include "runner/command_line/selection.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/run_tests.hpp"
#include "runner/core/thread_executor.hpp"
#include "runner/line_output.hpp"
#include "runner/process/child_coverage.hpp"
#include "runner/process/process_executor.hpp"
#include "runner/reports/human_report.hpp"
#include "runner/reports/json_report.hpp"
#include "runner/reports/junit_report.hpp"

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

bool use_color(const Options& options) {
  const bool machine_format =
      options.format == OutputFormat::json || options.format == OutputFormat::junit;
  switch (options.color) {
    case ColorMode::always:
      return !machine_format;
    case ColorMode::never:
      return false;
    case ColorMode::automatic:
      return !machine_format && isatty(STDOUT_FILENO) == 1;
  }
  return false;
}

std::unique_ptr<Reporter> make_reporter(OutputFormat format, const ReportSettings& settings,
                                        std::FILE* out) {
  switch (format) {
    case OutputFormat::pretty:
      return make_human_reporter(false, settings, out);
    case OutputFormat::terse:
      return make_human_reporter(true, settings, out);
    case OutputFormat::json:
      return make_json_reporter(settings, out);
    case OutputFormat::junit:
      return make_junit_reporter(settings, out);
  }
  return make_human_reporter(false, settings, out);
}

std::unique_ptr<Executor> make_executor(const Options& options, unsigned workers) {
  switch (options.isolation) {
    case Isolation::thread:
      return make_thread_executor(workers, options.nocapture);
    case Isolation::process:
      break;
  }
  return make_process_executor(ProcessSettings{
      .processes = workers, .nocapture = options.nocapture, .timeout = options.timeout});
}

/// Ends this process by `signal`'s default action, as a Unix tool that was interrupted does, so
/// that a calling shell sees a child killed by it (and a loop in a script stops there). Returns
/// only where the signal does not end the process after all.
void die_by(int signal) {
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

/// Whether the command line narrowed the selection, so that an empty one is worth a word.
bool narrows_selection(const Options& options) {
  return !options.filters.empty() || !options.skips.empty() ||
         options.ignored == IgnoredTests::only;
}

}  // namespace

int run(std::span<const TestCase> table, std::span<const char* const> args) {
  const std::string program = args.empty() ? "selftest" : args.front();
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
  const Options& options = *parsed;
  if (options.help) {
    write_out(help_text(program));
    return kAllPassed;
  }

  const Selection selection = select_tests(table, options);
  if (selection.tests.empty() && !table.empty() && narrows_selection(options)) {
    // A mistyped name in a script would otherwise pass unseen.
    write_error_line(program + ": no test matches the filters (see " + program + " --list)");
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

  if (options.isolation == Isolation::process) {
    // Unbuffered before any child is forked, so that what a test prints before it crashes has
    // reached the runner; each child changing it itself would copy a page of the C library. The
    // reports write whole texts and flush them anyway.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  const std::unique_ptr<Reporter> reporter = make_reporter(
      options.format,
      ReportSettings{
          .program = program, .color = use_color(options), .show_output = options.show_output},
      stdout);
  const unsigned workers = worker_count(options, selection.tests.size());
  const std::unique_ptr<Executor> executor = make_executor(options, workers);
  const RunSummary summary =
      run_tests(selection.tests,
                RunStart{.selected = selection.tests.size(),
                         .filtered_out = selection.filtered_out,
                         .workers = workers,
                         .isolation = options.isolation},
                options.ignored != IgnoredTests::report, *executor, *reporter);
  if (summary.stopped_by_signal != 0) {
    // The tests are ended and the reports complete: now the interrupt takes its course.
    die_by(summary.stopped_by_signal);
    return 128 + summary.stopped_by_signal;
  }
  return summary.failed == 0 && summary.stray_processes.empty() ? kAllPassed : kSomeFailed;
}

}  // namespace runner
