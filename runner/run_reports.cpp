/*
 * Builds the reporters of one run and checks the report files that the command line names.
 * open_report_files resolves each --junit and --json path, refuses two paths naming one file or a
 * path that is the runner's own standard output or error, and creates the files only after every
 * path has passed. RunReports wraps each file's reporter in a PlacedReport, which forwards every
 * event and puts its file in place on run_finished, and adds the console's reporter last. After
 * the run, files_placed reads the outcome each PlacedReport recorded and writes one error line for
 * each file not in place.
 */
#include "runner/run_reports.hpp"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "runner/line_output.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/human_report.hpp"
#include "runner/reports/json_report.hpp"
#include "runner/reports/junit_report.hpp"

namespace runner {
namespace {

// Colour goes only to a human format: JSON and JUnit output stays plain even under
// ColorMode::always, and automatic colours only when standard output is a terminal.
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
  // Reached only by a ColorMode value outside the listed enumerators, which gets no colour.
  return false;
}

// pretty and terse share the human reporter, with the flag choosing terse; a value outside the
// enumerators falls back to pretty.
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

}  // namespace

/// A report written to a file, which is put in place as soon as the report is complete: before
/// the console's last line, which may meet a pipe whose reader has gone and end the runner.
class PlacedReport final : public Reporter {
 public:
  PlacedReport(std::unique_ptr<Reporter> report, ReportFile& file)
      : report_(std::move(report)), file_(&file) {}

  void run_started(const RunStart& start) override { report_->run_started(start); }
  void test_started(const TestCase& test) override { report_->test_started(test); }
  void test_finished(const TestReport& report) override { report_->test_finished(report); }
  void test_still_running(const TestCase& test, std::chrono::nanoseconds elapsed) override {
    report_->test_still_running(test, elapsed);
  }
  void test_paused(const TestCase& test, std::string_view how) override {
    report_->test_paused(test, how);
  }
  void test_not_run(const TestCase& test, StopReason why) override {
    report_->test_not_run(test, why);
  }
  void run_finished(const RunSummary& summary) override {
    report_->run_finished(summary);
    // The inner report has just had its last event, so the file is placed here, before the
    // console's reporter, which is last in the list, receives run_finished.
    placed_ = file_->place();
  }

  /// Whether the file is in place; an error says why not.
  [[nodiscard]] base::Result<void> placed() const {
    // placed_ stays empty until run_finished has run, so a run that never finished reads as a file
    // not finished.
    if (!placed_) {
      return std::unexpected(
          base::Error("the report file '" + file_->path() + "' was not finished"));
    }
    return *placed_;
  }

 private:
  std::unique_ptr<Reporter> report_;
  ReportFile* file_;
  std::optional<base::Result<void>> placed_;
};

/// The report files that the command line asks for, opened before any test runs; an error
/// makes the command line a bad one.
base::Result<std::vector<ReportFile>> open_report_files(const Options& options) {
  // The paths accepted so far, each with the option that named it, so that a later path is checked
  // against every earlier one.
  std::vector<std::pair<std::string_view, ReportPath>> paths;
  // --junit comes before --json, and files keeps this order, which reporters_of relies on to pair
  // each reporter with its file.
  for (const auto& [option, path] :
       {std::pair{"--junit", &options.junit_path}, std::pair{"--json", &options.json_path}}) {
    if (!*path) {
      continue;
    }
    base::Result<ReportPath> where = ReportPath::resolve(**path);
    if (!where) {
      return std::unexpected(std::move(where.error()));
    }
    // Files compared, not their spellings: one of the two reports would be lost.
    for (const auto& [earlier_option, earlier] : paths) {
      if (where->same_file(earlier)) {
        return std::unexpected(base::Error("options " + std::string(earlier_option) + " '" +
                                           earlier.path() + "' and " + option + " '" +
                                           where->path() + "' name the same file"));
      }
    }
    // A report written to the runner's own standard output or error would be interleaved with the
    // console's report or the runner's messages.
    for (const auto& [fd, stream] :
         {std::pair{STDOUT_FILENO, "output, where the console's report goes"},
          std::pair{STDERR_FILENO, "error, where the runner's messages go"}}) {
      if (where->shares_file_with(fd)) {
        return std::unexpected(base::Error("cannot write the report file '" + where->path() +
                                           "': it is the runner's standard " + stream));
      }
    }
    paths.emplace_back(option, *std::move(where));
  }
  // Files are created only after every path has passed its checks, so a path refused by a check
  // leaves no file created.
  std::vector<ReportFile> files;
  for (const auto& named : paths) {
    base::Result<ReportFile> file = ReportFile::create(named.second);
    if (!file) {
      return std::unexpected(std::move(file.error()));
    }
    files.push_back(std::move(*file));
  }
  return files;
}

namespace {

/// The files' reporters in the order that open_report_files() opened them, then the console's.
std::vector<std::unique_ptr<Reporter>> reporters_of(const Options& options,
                                                    const std::string& program,
                                                    std::vector<ReportFile>& files,
                                                    std::vector<const PlacedReport*>& placed) {
  const ReportSettings settings{
      .program = program, .color = use_color(options), .show_output = options.show_output};
  std::vector<std::unique_ptr<Reporter>> reporters;
  // Files are taken in the same junit-then-json order that open_report_files made them; with only
  // --json set, files has one entry, and the JSON reporter takes files[0].
  std::size_t next_file = 0;
  ReportSettings file_settings = settings;
  // Report files are never coloured, whatever the console uses.
  file_settings.color = false;
  const auto add_file = [&](std::unique_ptr<Reporter> report) {
    // The reporter was already built on files[next_file].stream(); the post-increment pairs the
    // wrapper with that same file and moves on to the next.
    auto placed_report = std::make_unique<PlacedReport>(std::move(report), files[next_file++]);
    placed.push_back(placed_report.get());
    reporters.push_back(std::move(placed_report));
  };
  if (options.junit_path) {
    add_file(make_junit_reporter(file_settings, files[next_file].stream()));
  }
  if (options.json_path) {
    add_file(make_json_reporter(file_settings, files[next_file].stream()));
  }
  // The console's reporter goes last, so each file is placed before the console writes its final
  // line.
  reporters.push_back(make_reporter(options.format, settings, stdout));
  return reporters;
}

}  // namespace

// program_ and placed_ are declared before list_, so both exist before reporters_of reads program_
// and fills placed_.
RunReports::RunReports(const Options& options, std::string program, std::vector<ReportFile>& files)
    : program_(std::move(program)), list_(reporters_of(options, program_, files, placed_)) {}

RunReports::~RunReports() = default;

bool RunReports::files_placed() const {
  // Every file is checked rather than stopping at the first failure, so each file that is not in
  // place gets its own line.
  bool all = true;
  for (const PlacedReport* placed_report : placed_) {
    if (base::Result<void> placed = placed_report->placed(); !placed) {
      write_error_line(program_ + ": " + std::string(placed.error().message()));
      all = false;
    }
  }
  return all;
}

}  // namespace runner
