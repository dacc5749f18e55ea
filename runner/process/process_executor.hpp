// Running each test in a child process of its own, so that whatever a test does ends only that
// test.
#pragma once

#include <memory>

#include "runner/core/test_schedule.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/process/supervised_test.hpp"

namespace runner {

/// An executor that forks a child for each test (no exec: the table is already in memory) and
/// waits for its children from this one thread; the runner forks only while single-threaded.
/// A crash, an abort, an exit, a hang past the timeout, a process left running or a sanitizer's
/// report fails that test alone; an interrupt (see SignalWatch) ends the running tests and stops
/// the run. Each test is a process group, and the runner the subreaper of all that the tests
/// start, so that nothing a test starts outlives the run. `signals` wakes the executor, and must
/// outlive it.
[[nodiscard]] std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings,
                                                              SignalWatch& signals);

}  // namespace runner
