// Included by every header of reports/: the reports' headers are visible only to targets that link
// runner_reports, so that an include against the layers fails the build here instead of in review.
#pragma once

#ifndef SELFTEST_RUNNER_REPORTS_LINKED
#error \
    "runner/reports/ is not a dependency of this target: link runner_reports (target_link_libraries), or include only from the layers that this one lists in runner/CMakeLists.txt"
#endif
