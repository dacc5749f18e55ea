// The runner's standard output, whose reader may go before the run ends (`selftest | head -n 1`).
#pragma once

#include <csignal>

#include "runner/core/layer.hpp"

namespace runner {

/// Whether the reader of this process's standard output has gone (the reading end of its pipe or
/// socket is closed), so that every further write to it fails.
[[nodiscard]] bool standard_output_closed() noexcept;

/// Blocks SIGPIPE in this thread while it lives, and so in the threads started meanwhile, so that
/// a report written to a closed stream fails instead of ending the process before the report
/// files are in place. Its end takes back the SIGPIPEs that this thread's writes raised (none
/// when the program had one of its own pending, which stays), and puts back the mask.
class BrokenPipeBlock {
 public:
  BrokenPipeBlock() noexcept;
  ~BrokenPipeBlock();
  BrokenPipeBlock(const BrokenPipeBlock&) = delete;
  BrokenPipeBlock& operator=(const BrokenPipeBlock&) = delete;

  /// Whether a SIGPIPE is pending for this thread that was not before: one of its writes met a
  /// closed pipe or socket.
  [[nodiscard]] bool raised() const noexcept;

 private:
  sigset_t previous_{};
  bool pending_at_start_ = false;
};

}  // namespace runner
