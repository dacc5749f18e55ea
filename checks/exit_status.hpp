// Exit statuses by name: the runner's, as the checks expect them from outside, and the fixtures'
// own, which their programs exit with and the checks read.
#pragma once

namespace checks::exit_status {

/// Every selected test passed (or none was selected where that is allowed).
inline constexpr int kPassed = 0;
/// A test failed, or the run could not be reported whole.
inline constexpr int kFailed = 1;
/// The command line was refused or selected no test, or the run could not start: nothing ran.
inline constexpr int kUsage = 2;

/// The status a shell gives a process that `signal` ended.
[[nodiscard]] constexpr int killed_by(int signal) {
  return 128 + signal;
}

/// The containment fixture's main, after the run: the program's own helper did not outlive it.
inline constexpr int kOwnHelperDied = 3;
/// The containment fixture's main, after the run: a process is left below the program, alive or
/// not yet reaped.
inline constexpr int kProcessLeftBelow = 4;
/// The containment fixture's main, after the run: its child ended during the run unheard by the
/// program's SIGCHLD handler.
inline constexpr int kChildEndUnheard = 5;
/// The containment fixture cannot set up what its program has around the run.
inline constexpr int kFixtureCannotStart = 6;

/// The signal fixture: the action asked for cannot be had here (a sanitizer's runtime handles the
/// signal already).
inline constexpr int kActionUnavailable = 77;

}  // namespace checks::exit_status
