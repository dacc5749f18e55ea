#include "runner/core/closed_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <ctime>

namespace runner {

bool standard_output_closed() noexcept {
  // An error or a hang-up is reported whatever events are asked for: a pipe whose reader has
  // gone reports an error, a socket whose peer has closed a hang-up. Nothing is asked, so that a
  // full pipe or a terminal at work says nothing.
  pollfd output{.fd = STDOUT_FILENO, .events = 0, .revents = 0};
  return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

namespace {

sigset_t broken_pipe_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

BrokenPipeBlock::BrokenPipeBlock() noexcept {
  sigset_t pending;
  pending_at_start_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const sigset_t broken_pipe = broken_pipe_set();
  pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous_);
}

bool BrokenPipeBlock::raised() const noexcept {
  sigset_t pending;
  return !pending_at_start_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

BrokenPipeBlock::~BrokenPipeBlock() {
  if (!pending_at_start_) {
    const sigset_t broken_pipe = broken_pipe_set();
    const timespec now{};
    while (sigtimedwait(&broken_pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace runner
