// Included by every header of command_line/: the command line's headers are visible only to targets
// that link runner_command_line, so that an include against the layers fails the build here instead
// of in review.
#pragma once

#ifndef SELFTEST_RUNNER_COMMAND_LINE_LINKED
#error \
    "runner/command_line/ is not a dependency of this target: link runner_command_line (target_link_libraries), or include only from the layers that this one lists in runner/CMakeLists.txt"
#endif
