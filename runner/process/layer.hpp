// Included by every header of process/: the process side's headers are visible only to targets that
// link runner_process, so that an include against the layers fails the build here instead of in
// review.
#pragma once

#ifndef SELFTEST_RUNNER_PROCESS_LINKED
#error \
    "runner/process/ is not a dependency of this target: link runner_process (target_link_libraries), or include only from the layers that this one lists in runner/CMakeLists.txt"
#endif
