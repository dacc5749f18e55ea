// A child process forked to run one piece of work, with pipes for its output and its result.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "result/result.hpp"

namespace runner {

/// How a child process ended.
struct ProcessEnd {
  bool signalled = false;  ///< killed by a signal rather than exiting
  int code = 0;            ///< the exit status, or the number of the signal
};

/// "signal SIGSEGV (Segmentation fault)" for the signal `number`.
[[nodiscard]] std::string signal_description(int number);

/// A forked child, seen from its parent. The parent reads both pipes without blocking; a child
/// still running when the object ends is killed and reaped, so that none outlives its owner.
class ChildProcess {
 public:
  /// Forks a child that calls `child_main` with the descriptor of its result pipe and then
  /// leaves with _exit(0). With `capture`, the child's standard output and standard error both
  /// lead to the parent, in the order written. Fails when no process or pipe can be made.
  [[nodiscard]] static base::Result<ChildProcess> start(
      bool capture, const std::function<void(int result_fd)>& child_main);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The descriptors still open for reading: the output pipe and the result pipe, -1 when shut.
  [[nodiscard]] int output_fd() const noexcept { return output_fd_; }
  [[nodiscard]] int result_fd() const noexcept { return result_fd_; }

  /// Reads what both pipes hold now, without blocking; a pipe at its end is shut.
  void read_available();

  /// Ends the child at once (SIGKILL); it is reaped later like any child.
  void kill() noexcept;

  /// How the child ended, once it has; reaps it and reads what its pipes still hold. Never
  /// blocks.
  [[nodiscard]] std::optional<ProcessEnd> try_reap();

  [[nodiscard]] std::string& output() noexcept { return output_; }
  [[nodiscard]] const std::string& result() const noexcept { return result_; }

 private:
  ChildProcess(pid_t pid, int output_fd, int result_fd) noexcept
      : pid_(pid), output_fd_(output_fd), result_fd_(result_fd) {}
  void release() noexcept;

  pid_t pid_ = -1;  ///< -1 once reaped
  int output_fd_ = -1;
  int result_fd_ = -1;
  std::string output_;
  std::string result_;
};

}  // namespace runner
