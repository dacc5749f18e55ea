// The JSON Lines report: one JSON object per line for each event, as it happens.
#pragma once

#include <cstdio>
#include <memory>

#include "runner/core/reporter.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

/// The version of the JSON Lines stream, which its first event carries (`format_version`):
/// raised when an event or field changes its meaning or goes; new fields and events keep it.
/// docs/reports.md describes the stream, docs/json-lines.schema.json holds it to its schema.
inline constexpr int kJsonLinesVersion = 1;

[[nodiscard]] std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings,
                                                           std::FILE* out);

/// The tests of a listing as one JSON document, with where each is defined.
[[nodiscard]] std::string json_listing(std::span<const TestCase* const> tests);

}  // namespace runner
