// Included by every header of core/: the core's headers are visible only to targets that link
// runner_core, so that an include against the layers fails the build here instead of in review.
#pragma once

#ifndef SELFTEST_RUNNER_CORE_LINKED
#error \
    "runner/core/ is not a dependency of this target: link runner_core (target_link_libraries), or include only from the layers that this one lists in runner/CMakeLists.txt"
#endif
