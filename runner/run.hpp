// The runner's entry: from a command line and a test table to an exit status.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "runner/test_case.hpp"

namespace runner {

/// Exit statuses of a run.
inline constexpr int kAllPassed = 0;
inline constexpr int kSomeFailed = 1;
inline constexpr int kBadCommandLine = 2;
// A run stopped by a signal N (Ctrl-C, a termination request) ends the tests, writes its reports
// whole, and then ends the process by that signal's default action, as a Unix tool does: a shell
// reports 128 + N, and a script's loop stops. run() returns 128 + N only where the signal does not
// end the process.

/// Parses the command line `args` (the program's name first), then lists or runs the selected
/// tests of `table` and reports them; returns the process's exit status. An interrupted run ends
/// the process by the interrupting signal instead of returning. Only what the tests start is the
/// runner's to end: the program's own children, and its process group, are left alone.
[[nodiscard]] int run(std::span<const TestCase> table, std::span<const char* const> args);

/// The same, with the command line as main() receives it.
[[nodiscard]] inline int run(std::span<const TestCase> table, int argc, char** argv) {
  return run(table, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}

}  // namespace runner
