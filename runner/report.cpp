/*
 * Chooses the reporter for an output format and renders elapsed times as seconds. make_reporter
 * maps each OutputFormat to one of three factories, and pretty and terse share the human reporter,
 * told apart by its terse flag.
 */
#include "runner/report.hpp"

#include <cstdio>

#include "runner/human_report.hpp"
#include "runner/json_report.hpp"
#include "runner/junit_report.hpp"

namespace runner {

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
  // Reached only when `format` holds a value outside the named cases; such a value gets the pretty
  // report.
  return make_human_reporter(false, settings, out);
}

std::string format_seconds(std::chrono::nanoseconds elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  char buffer[32];
  // Whole milliseconds are split into seconds and a zero-padded three-digit remainder: 12 ms gives
  // "0.012", 61234 ms gives "61.234".
  const int written = std::snprintf(buffer, sizeof buffer, "%lld.%03lld",
                                    static_cast<long long>(milliseconds / 1000),
                                    static_cast<long long>(milliseconds % 1000));
  return std::string(buffer, static_cast<std::size_t>(written));
}

}  // namespace runner
