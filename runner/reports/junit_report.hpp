// The JUnit XML report that CI servers ingest, written whole when the run ends.
#pragma once

#include <cstdio>
#include <memory>

#include "runner/core/reporter.hpp"
#include "runner/reports/format_common.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

[[nodiscard]] std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings,
                                                            std::FILE* out);

}  // namespace runner
