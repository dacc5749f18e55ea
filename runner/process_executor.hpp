// Running each test in a child process of its own, so that whatever a test does ends only that
// test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "runner/execution.hpp"

namespace runner {

struct ProcessSettings {
  unsigned processes = 1;  ///< children at a time
  bool nocapture = false;  ///< leave the children's standard streams as they are
  std::optional<std::chrono::nanoseconds> timeout = {};  ///< kill a test that runs longer
  /// How often a test that is still running is reported.
  std::chrono::nanoseconds notice_interval = std::chrono::minutes(1);
};

/// An executor that forks a child for each test (no exec: the table is already in memory) and
/// waits for its children from this one thread; the runner forks only while single-threaded.
/// A crash, an abort, an exit, a hang past the timeout or a sanitizer's report fails that test
/// alone; an interrupt (SIGINT, SIGTERM, SIGHUP) kills the running children and stops the run.
[[nodiscard]] std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings);

}  // namespace runner
