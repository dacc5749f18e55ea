// The JSON Lines report: one JSON object per line for each event, as it happens.
#pragma once

#include <cstdio>
#include <memory>

#include "runner/core/reporter.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

[[nodiscard]] std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings,
                                                           std::FILE* out);

/// The tests of a listing as one JSON document, with where each is defined.
[[nodiscard]] std::string json_listing(std::span<const TestCase* const> tests);

}  // namespace runner
