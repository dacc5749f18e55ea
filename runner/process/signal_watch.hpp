// Waiting for signals with poll(): a child's end, an interrupt, a termination request, a job
// control stop, or any other signal that would end the runner by default.
#pragma once

#include <csignal>
#include <memory>

#include "result/result.hpp"
#include "runner/process/layer.hpp"

namespace runner {

/// While it lives, every signal that the runner takes over puts a byte on a pipe that poll() can
/// wait on beside other descriptors, so that no signal is missed between two waits:
/// - SIGCHLD (a child's end, stop or continue), the interrupts SIGINT, SIGTERM and SIGHUP, and the
///   job control stops SIGTSTP, SIGTTIN and SIGTTOU are the runner's whatever the program's
///   handler or signal mask: they are unblocked in the watching thread. One of them that the
///   program had blocked and pending is taken aside, and is pending again at the watch's end. An
///   interrupt or a stop that the process inherited as ignored (a background job of a script,
///   nohup) is left ignored. A handler that the program had for SIGCHLD is still called (not for
///   a child's stop or continue when it asked not to hear of those).
/// - Every other signal whose default action ends the process, where the program neither handles,
///   ignores nor blocks it (SIGUSR1 from a daemon's child saying "ready", SIGQUIT, SIGALRM, the
///   real-time signals, ...), counts as an interrupt, as SIGTERM does. A fault of the process's
///   own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP or SIGSYS raised by the kernel) takes its
///   default course at once, as it would without the watch.
/// - SIGPIPE raised by a write of the watching thread (the report's reader has gone, as under
///   `| head`) only fails that write (see standard_output_closed()); sent by another process, or
///   raised by another thread's write, it counts as an interrupt.
/// Its end puts back the handlers it replaced and the thread's signal mask. One may exist at a
/// time in a process.
class SignalWatch {
 public:
  /// Installs the handlers; fails when a watch already exists or no pipe can be made.
  [[nodiscard]] static base::Result<std::unique_ptr<SignalWatch>> start();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  /// The descriptor that becomes readable when a watched signal arrives.
  [[nodiscard]] int fd() const noexcept { return read_fd_; }

  /// Empties the pipe; returns the interrupting signal received so far (the last one), or 0 when
  /// only children have ended.
  [[nodiscard]] int drain() noexcept;

  /// The interrupting signal received so far, or 0; without a system call.
  [[nodiscard]] int interrupt() const noexcept;

  /// How many SIGCHLDs have arrived since the watch began: a change says that a child has ended,
  /// stopped or continued. Only a hint: a thread of the program's may take one first.
  [[nodiscard]] int child_signals() const noexcept;

  /// How many interrupting signals have arrived since the watch began: a second one asks for
  /// haste.
  [[nodiscard]] int interrupt_count() const noexcept;

  /// The job control signal (SIGTSTP, SIGTTIN or SIGTTOU) that asks the run to pause, received
  /// and not yet taken, or 0.
  [[nodiscard]] int take_pause() noexcept;

  /// Whether a write of the watching thread has met a closed pipe or socket (its SIGPIPE came).
  [[nodiscard]] bool own_write_failed() const noexcept;

  /// The run's last look: blocks the watched signals in this thread and returns the interrupting
  /// signal received so far, or 0. One that comes after it (on another thread) is sent again
  /// when the watch ends, to take the program's course.
  [[nodiscard]] int finish() noexcept;

  /// Pauses the process by `signal` as its default action would (the shell's Ctrl-Z), and
  /// returns once the process is continued, the watch's handler in place again.
  void pause_self(int signal) noexcept;

  /// In a child forked while the watch lives: puts back the handlers the watch replaced, so that
  /// the child's code sees the process as it was. The child has closed the watch's pipe already
  /// (it is hidden from children).
  void release_in_child() const noexcept;

 private:
  SignalWatch(int read_fd, int write_fd);

  int read_fd_ = -1;
  int write_fd_ = -1;
};

/// Blocks the watched signals while it lives, around a fork: none of the watch's handlers can
/// run in the child before the child has put back the handlers it inherited. Does nothing
/// without a watch.
class SignalBlock {
 public:
  explicit SignalBlock(const SignalWatch* watch) noexcept;
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  /// In the child: puts back the handlers the watch replaced, then the signal mask that the
  /// program had before the watch, so that a signal that arrived since the fork takes its own
  /// course (an interrupt ends the child).
  void release_in_child() const noexcept;

 private:
  const SignalWatch* watch_;
  sigset_t previous_{};
};

}  // namespace runner
