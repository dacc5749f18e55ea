// What every report format shares: its settings, and texts that each writes alike.
#pragma once

#include <chrono>
#include <string>

#include "runner/reports/layer.hpp"

namespace runner {

/// What every format needs to know besides the events.
struct ReportSettings {
  std::string program;  ///< as started, for the command that re-runs a failed test
  bool color = false;
  bool show_output = false;  ///< show the output of passed tests too
};

/// What stands above the processes of RunSummary::stray_processes in a report.
inline constexpr const char* kStrayProcessesHeading =
    "processes left running by tests, which could not be told apart, were killed; the run fails";

/// Seconds with millisecond precision, such as "0.012".
[[nodiscard]] std::string format_seconds(std::chrono::nanoseconds elapsed);

}  // namespace runner
