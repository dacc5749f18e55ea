/*
 * Each cause is turned into a RunStop and folded into stop_ by stop_for, which keeps a weaker
 * reason from replacing a stronger one; the static helpers then pick the ending signal and the
 * pass verdict.
 */
#include "runner/core/run_end.hpp"

#include <csignal>

namespace runner {

void RunEnd::failures(std::size_t failed) noexcept {
  // The flag makes the limit fire once: with max_fail 3, failures(3) stops the run and failures(4)
  // adds nothing.
  if (max_fail_ != 0 && failed >= max_fail_ && !failure_limit_reached_) {
    failure_limit_reached_ = true;
    stop_for(RunStop{.reason = StopReason::failure_limit});
  }
}

void RunEnd::interrupted(int signal, int count) noexcept {
  if (signal != 0 && count > 0) {
    stop_for(RunStop{.reason = count > 1 ? StopReason::second_signal : StopReason::signal,
                     .signal = signal});
  }
}

void RunEnd::output_closed() noexcept {
  stop_for(RunStop{.reason = StopReason::output_closed, .signal = SIGPIPE});
}

int RunEnd::ending_signal(const RunStop& stop, int late, bool output_closed) noexcept {
  // Example: a closed output stores SIGPIPE in stop, so it wins over a late SIGINT.
  if (stop.signal != 0) {
    return stop.signal;
  }
  if (late != 0) {
    return late;
  }
  return output_closed ? SIGPIPE : 0;
}

bool RunEnd::passed(const RunSummary& summary, bool files_placed) noexcept {
  // A CI job whose report file is missing has not passed, whatever its tests did.
  return summary.failed == 0 && summary.stray_processes.empty() && files_placed;
}

}  // namespace runner
