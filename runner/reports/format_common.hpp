// What every report format shares: its settings, and texts that each writes alike.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

/// `text` as a shell takes it literally: as it is where that is safe, else in single quotes.
[[nodiscard]] std::string shell_quoted(std::string_view text);

/// Seconds with millisecond precision, such as "0.012".
[[nodiscard]] std::string format_seconds(std::chrono::nanoseconds elapsed);

}  // namespace runner
