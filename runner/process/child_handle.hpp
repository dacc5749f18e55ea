// A child process forked to run one piece of work, with pipes for its output and its result.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "result/result.hpp"
#include "runner/core/bounded_text.hpp"
#include "runner/process/layer.hpp"
#include "runner/process/process_listing.hpp"
#include "runner/process/record.hpp"

namespace runner {

/// How a child process ended.
struct ProcessEnd {
  bool signalled = false;  ///< killed by a signal rather than exiting
  int code = 0;            ///< the exit status, or the number of the signal
  /// Reaped by another waiter of this process (a handler of the program's that waits for any
  /// child) before its parent could: how it ended is not known, and `code` says nothing.
  bool lost = false;
};

/// A forked child, seen from its parent. The child leads a process group of its own and reads
/// its standard input from /dev/null. The parent reads both pipes without blocking; a child
/// still running when the object ends is killed with its group and reaped, so that none outlives
/// its owner.
class ChildHandle {
 public:
  /// Forks a child that calls `child_main` with the descriptor of its result pipe and then
  /// leaves with _exit(0); an exception that escapes `child_main` ends the child with
  /// kChildEscapedStatus. The child first closes the descriptors hidden from children, and keeps
  /// the parent's signal mask. With `capture`, the child's standard output and standard error both
  /// lead to the parent, in the order written, and the parent keeps a bounded part of them.
  /// Fails when no process or pipe can be made.
  [[nodiscard]] static base::Result<ChildHandle> start(
      bool capture, const std::function<void(int result_fd)>& child_main);

  ChildHandle(ChildHandle&& other) noexcept;
  ChildHandle& operator=(ChildHandle&& other) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  /// The descriptors still open for reading: the output pipe and the result pipe, -1 when shut.
  [[nodiscard]] int output_fd() const noexcept { return output_fd_; }
  [[nodiscard]] int result_fd() const noexcept { return result_fd_; }
  /// The child's pidfd while it is worth a wait: it becomes readable once the child has exited,
  /// whether or not its SIGCHLD reaches the runner and whoever traces it. -1 where the kernel
  /// gives none, and once it has been found readable (it stays so).
  [[nodiscard]] int exit_fd() const noexcept { return exit_seen_ ? -1 : pidfd_; }

  /// Reads what both pipes hold now, without blocking, up to about `budget` bytes from each; a
  /// pipe at its end is shut.
  void read_available(std::size_t budget = std::numeric_limits<std::size_t>::max());
  /// The same for one of them, `fd` (one that poll() found ready): the other is not asked. The
  /// exit descriptor found ready is taken note of.
  void read_ready(int fd, std::size_t budget);

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  /// Sends `signal` to the child's process group: the child and whatever it started that stayed
  /// in the group. The child is reaped later like any child.
  void signal_group(int signal) noexcept;

  /// What one look at the child shows, without reaping it.
  struct State {
    bool ended = false;  ///< it has ended and waits to be reaped
    int paused_by = 0;   ///< the signal that holds it stopped (paused), or 0
    /// Its pidfd says that it has exited, but no wait shows it: a process that traces it holds
    /// it, and only that tracer's detach or end gives it back to the runner.
    bool held_by_tracer = false;
    /// The child was asked (a system call was made); otherwise nothing above is known.
    bool looked = true;
  };
  /// Looks at the child. A ptrace stop reported to this process, which is the child's tracer when
  /// the child asked to be traced (PTRACE_TRACEME, as a check for a debugger does), is no end:
  /// the child is let go with the signal it stopped on, and goes on untraced. Unless `asked`
  /// (a SIGCHLD came, or a while has gone by), a child whose pidfd has not said that it exited
  /// is taken as running without a system call: only its stop would be missed, until it is asked.
  [[nodiscard]] State look(bool asked = true) noexcept;

  /// Lets go every task of the child that this process traces on its own (a thread of the test's
  /// that asked to be traced: its stop or its end reaches no look at the child), and a stop of the
  /// child that a handler of the program's waited away. Called at a deadline: it lists the
  /// child's threads.
  void free_traced_tasks() noexcept;

  /// Whether the child has ended and waits to be reaped; does not reap it.
  [[nodiscard]] bool has_ended() noexcept { return look().ended; }

  /// How the child ended, once it has; reaps it and reads what its pipes still hold. Never
  /// blocks.
  [[nodiscard]] std::optional<ProcessEnd> try_reap();

  /// Gives up on a child that did not end after its kill: its group is killed once more and the
  /// child forgotten without a wait, its pipes and pidfd closed. Returns the child as it is found
  /// now, for whoever reaps what ends later; none when it cannot be read.
  [[nodiscard]] std::optional<ProcessInfo> abandon() noexcept;

  /// Hands over what the child wrote so far, bounded.
  [[nodiscard]] std::string take_output() { return output_.take(); }
  /// What came down the result pipe.
  [[nodiscard]] const ResultBytes& result() const noexcept { return result_; }

  /// The pid of the child as forked, still known once it is reaped.
  [[nodiscard]] pid_t forked_pid() const noexcept { return forked_pid_; }

 private:
  ChildHandle(pid_t pid, int output_fd, int result_fd, int pidfd) noexcept
      : pid_(pid), output_fd_(output_fd), result_fd_(result_fd), pidfd_(pidfd), forked_pid_(pid) {}
  void release() noexcept;
  /// Detaches from the child, which stopped on `stopped_by` while this process traced it.
  void let_traced_child_go(int stopped_by) noexcept;

  pid_t pid_ = -1;  ///< -1 once reaped
  int output_fd_ = -1;
  int result_fd_ = -1;
  int pidfd_ = -1;          ///< the child's pidfd, or -1 where the kernel gives none
  bool exit_seen_ = false;  ///< its pidfd was found readable: the child has exited
  BoundedText output_;
  ResultBytes result_;
  pid_t forked_pid_ = -1;
  /// A look found the child reaped by another waiter of this process: its pid, and its group's
  /// id, may be another process's by now, and are signalled no more.
  mutable bool reaped_elsewhere_ = false;
};

}  // namespace runner
