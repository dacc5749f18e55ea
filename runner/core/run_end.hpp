// Why a run ends early and how: the one place where the failure limit, interrupts, a closed
// console and a signal that comes late meet, and which decides whether tests still start, how the
// running ones end, which signal the process ends by, and its exit status.
#pragma once

#include <cstddef>

#include "runner/core/layer.hpp"
#include "runner/core/reporter.hpp"

namespace runner {

/// The run's end as it stands. Each cause is told to it as it is seen; a stronger reason that
/// comes later overrides a weaker one, never the other way round (see RunStop):
///
///   failure limit  < closed console < interrupt < second interrupt
///   no test starts   the running tests are ended  ... killed at once
///
/// Not thread-safe: the schedule, which every worker shares, holds it under its lock.
class RunEnd {
 public:
  /// With a `max_fail` above 0, the run stops once that many tests have failed.
  explicit RunEnd(std::size_t max_fail = 0) noexcept : max_fail_(max_fail) {}

  /// `failed` tests have failed so far: at the failure limit no test starts, and the running
  /// ones finish.
  void failures(std::size_t failed) noexcept;

  /// `count` interrupting signals have come so far, the last of them `signal` (0 for none): the
  /// running tests are ended, and killed at once from the second; the run ends by the first.
  void interrupted(int signal, int count) noexcept;

  /// A report met a console whose reader has gone: the running tests are ended, and the run ends
  /// as SIGPIPE would have ended it.
  void output_closed() noexcept;

  /// Why the run stops, if it does.
  [[nodiscard]] RunStop stop() const noexcept { return stop_; }

  /// Whether the failure limit was reached (a stronger reason may have come since).
  [[nodiscard]] bool failure_limit_reached() const noexcept { return failure_limit_reached_; }

  /// The signal that the process ends by once its reports are complete: the one that stopped
  /// the run (`stop`), else `late` (one that came while the reports were written), else SIGPIPE
  /// when the console's reader has gone since (`output_closed`); 0 for none.
  [[nodiscard]] static int ending_signal(const RunStop& stop, int late,
                                         bool output_closed) noexcept;

  /// Whether a run that ends by no signal passed, its exit status saying so: no test failed, no
  /// process was left behind, and every report file is in place.
  [[nodiscard]] static bool passed(const RunSummary& summary, bool files_placed) noexcept;

 private:
  void stop_for(RunStop why) noexcept { stop_ = stop_.overridden_by(why); }

  std::size_t max_fail_;
  bool failure_limit_reached_ = false;
  RunStop stop_;
};

}  // namespace runner
