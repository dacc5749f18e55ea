// The reports for people: a line per test (pretty) or a character per test (terse).
#pragma once

#include <cstdio>
#include <memory>

#include "runner/reports/layer.hpp"
#include "runner/reports/reporter.hpp"

namespace runner {

[[nodiscard]] std::unique_ptr<Reporter> make_human_reporter(bool terse,
                                                            const ReportSettings& settings,
                                                            std::FILE* out);

}  // namespace runner
