// The reports of one run: the console's, in the format asked for, and each report file asked
// for, opened before any test runs and put in place as soon as its report is complete.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "result/result.hpp"
#include "runner/command_line/options.hpp"
#include "runner/core/reporter.hpp"
#include "runner/reports/report_file.hpp"
#include "runner/reports/reporter_list.hpp"

namespace runner {

/// The report files that `options` ask for (--junit, --json), opened before any test runs; an
/// error (two options naming one file, a file that is the runner's own standard output or error,
/// one that cannot be made) makes the command line a bad one.
[[nodiscard]] base::Result<std::vector<ReportFile>> open_report_files(const Options& options);

class PlacedReport;

/// The reporters of one run, which the schedule's events reach in this order: each report file's,
/// put in place as soon as its report is complete (before the console's last line, which may meet
/// a pipe whose reader has gone and end the runner), then the console's.
class RunReports {
 public:
  /// For `options`, with `files` as open_report_files() opened them; `program` names the runner
  /// in what it says. `files` must outlive the object.
  RunReports(const Options& options, std::string program, std::vector<ReportFile>& files);
  ~RunReports();
  RunReports(const RunReports&) = delete;
  RunReports& operator=(const RunReports&) = delete;

  /// What the run reports to.
  [[nodiscard]] Reporter& reporter() noexcept { return list_; }

  /// Whether every report file is in place, once the run has finished; each one that is not is
  /// said on standard error.
  [[nodiscard]] bool files_placed() const;

 private:
  std::string program_;
  std::vector<const PlacedReport*> placed_;  ///< owned by `list_`
  ReporterList list_;
};

}  // namespace runner
