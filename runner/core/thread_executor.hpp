// Running tests on worker threads of the runner's own process.
#pragma once

#include <memory>

#include "runner/core/layer.hpp"
#include "runner/core/test_schedule.hpp"

namespace runner {

/// An executor that runs each test on one of `threads` worker threads. A failed check or an
/// exception ends only its test; a crash or exit ends the whole run, as it would in a debugger.
[[nodiscard]] std::unique_ptr<Executor> make_thread_executor(unsigned threads, bool nocapture);

}  // namespace runner
