// A helper process for the fixtures' tests: `sleep 30`, started as a child of the caller.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runner/check.hpp"

namespace checks {

/// Starts `sleep 30` as a child and returns once it runs `sleep` (a pipe that closes on exec says
/// so), so that whoever finds it finds it under that name.
inline pid_t start_sleeping_helper() {
  int exec_done[2];
  runner::check(pipe2(exec_done, O_CLOEXEC) == 0, "cannot make a pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(exec_done[1]);
  char byte = 0;
  while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(exec_done[0]);
  runner::check(pid > 0, "cannot start a helper");
  return pid;
}

}  // namespace checks
