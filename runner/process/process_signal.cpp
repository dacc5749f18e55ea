#include "runner/process/process_signal.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "runner/process/process_listing.hpp"

namespace runner {
namespace {

/// Whether the process with `process`'s pid is still that process.
bool still_the_same(const ProcessInfo& process) {
  const std::optional<ProcessInfo> now = read_process(process.pid);
  return now && (process.start_time == 0 || now->start_time == process.start_time);
}

Signalled outcome_of(long call) {
  if (call == 0) {
    return Signalled::sent;
  }
  return errno == EPERM ? Signalled::refused : Signalled::gone;
}

}  // namespace

Signalled signal_process(const ProcessInfo& process, int signal) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
  if (fd >= 0) {
    // The descriptor holds whichever process had the pid when it was opened; once the start time
    // says that this is the one found, the signal reaches it or nothing.
    const Signalled sent = still_the_same(process)
                               ? outcome_of(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0))
                               : Signalled::gone;
    close(fd);
    return sent;
  }
  if (errno == ESRCH) {
    return Signalled::gone;
  }
#endif
  // No pidfds here: checked just before it is sent, a pid taken again in between is still hit.
  return still_the_same(process) ? outcome_of(::kill(process.pid, signal)) : Signalled::gone;
}

}  // namespace runner
