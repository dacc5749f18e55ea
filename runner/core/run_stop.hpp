// Why a run stops before all of its tests have run: one reason, kept by the schedule, which every
// part of the runner reads.
#pragma once

#include <cstdint>

#include "runner/core/layer.hpp"

namespace runner {

/// Why a run stops, weakest first: a stronger reason that comes later overrides a weaker one,
/// never the other way round.
enum class StopReason : std::uint8_t {
  none,           ///< the run goes on
  failure_limit,  ///< --max-fail was reached: no test starts, the running ones finish
  output_closed,  ///< the console's reader has gone: the running tests are ended
  signal,         ///< an interrupt: the running tests are ended, given a grace period
  second_signal,  ///< another interrupt: what is still running is killed at once
};

/// The run's stop: its reason, and the signal that the run ends by once its reports are written.
struct RunStop {
  StopReason reason = StopReason::none;
  /// The interrupt that stopped the run, SIGPIPE for a closed output; 0 for the others.
  int signal = 0;

  /// Whether no further test starts.
  [[nodiscard]] constexpr bool stopped() const noexcept { return reason != StopReason::none; }
  /// Whether the running tests are ended too.
  [[nodiscard]] constexpr bool ends_tests() const noexcept {
    return reason >= StopReason::output_closed;
  }
  /// Whether they are killed at once, without a grace period.
  [[nodiscard]] constexpr bool hurries() const noexcept {
    return reason == StopReason::second_signal;
  }

  /// This stop, overridden by `later` where it is stronger. A second interrupt only hurries the
  /// run: the run still ends by the signal that stopped it.
  [[nodiscard]] constexpr RunStop overridden_by(const RunStop& later) const noexcept {
    if (later.reason <= reason) {
      return *this;
    }
    if (reason == StopReason::signal && later.reason == StopReason::second_signal) {
      return RunStop{.reason = later.reason, .signal = signal};
    }
    return later;
  }

  friend constexpr bool operator==(const RunStop&, const RunStop&) = default;
};

}  // namespace runner
