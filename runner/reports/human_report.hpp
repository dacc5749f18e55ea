// The reports for people: a line per test (pretty) or a character per test (terse).
#pragma once

#include <cstdio>
#include <memory>

#include "runner/core/reporter.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

[[nodiscard]] std::unique_ptr<Reporter> make_human_reporter(bool terse,
                                                            const ReportSettings& settings,
                                                            std::FILE* out);

}  // namespace runner
