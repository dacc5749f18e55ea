// The keeper of the tests' process groups: a small process that outlives the runner just long
// enough to kill every test's group that the runner, ending in any way, left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <span>

#include "runner/process/layer.hpp"

namespace runner {

class SignalBlock;

/// A test's process dies with the runner through its parent-death signal only while the thread
/// that set it is the process: a thread the test starts that calls `exec` becomes the whole
/// process, without that signal. The keeper holds the far end of a socket that only the runner
/// holds, hears of each test's child as it is forked and before it is reaped, and, once the socket
/// reaches its end or the runner's process has ended, kills (SIGKILL) the group and the process of
/// every test child that was still not reaped, then leaves.
///
/// Where the keeper cannot be started, or stops hearing the runner, it is off: the run goes on as
/// without it, and every call does nothing.
class GroupKeeper {
 public:
  /// Forks the keeper, the runner's watched signals blocked across the fork by `blocked`; make it
  /// on the thread that forks the tests, before the first test and before the program's own
  /// processes are noted (the keeper is the runner's own, never a test's stray).
  explicit GroupKeeper(const SignalBlock& blocked);

  /// Ends the keeper (SIGKILL, so that it kills nothing) and reaps it.
  ~GroupKeeper();
  GroupKeeper(const GroupKeeper&) = delete;
  GroupKeeper& operator=(const GroupKeeper&) = delete;

  /// The test child `child`, which leads its own group, has been forked (the child has told the
  /// keeper too, unless its word could not be taken at once).
  void started(pid_t child) noexcept;

  /// The test children `children` have ended and are about to be reaped: once reaped, their pids
  /// may be another's, and their groups are no longer the keeper's to kill. Called before the reap.
  void reaping(std::span<const pid_t> children) noexcept;

  /// Whether the keeper runs and hears the runner.
  [[nodiscard]] bool active() const noexcept { return channel_ != -1; }

  /// The keeper's pid while the run lasts (it is reaped at the end only, even where it was given
  /// up), or -1 where none was started.
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  /// Sends `count` messages; where the keeper does not take them within a second, it is ended.
  void send(const pid_t* messages, std::size_t count) noexcept;
  /// Waits until the socket has room, or `give_up`; whether it may have room now.
  [[nodiscard]] bool room_before(std::chrono::steady_clock::time_point give_up) const noexcept;
  /// Ends the keeper before its socket is closed, so that it never acts on a run that is still
  /// going; the runner goes on without it.
  void stop() noexcept;
  /// Reaps the ended keeper: only at the run's end, so that its pid stays its own while the run
  /// lasts.
  void reap() noexcept;

  pid_t pid_ = -1;
  int channel_ = -1;  ///< the runner's end of the socket
};

/// In a test's child right after the fork, before it closes the runner's descriptors: tells the
/// keeper of this process at once, so that the keeper knows the test before it runs, whenever the
/// runner itself next runs to say it. `parent`: the process that forked it. Never waits; nothing
/// where no keeper of `parent`'s runs.
void tell_group_keeper_in_child(pid_t parent) noexcept;

}  // namespace runner
