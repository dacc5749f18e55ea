#include "runner/process/signal_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "runner/core/hidden_descriptors.hpp"

namespace runner {
namespace {

constexpr std::array kWatched{SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};

// Signal handlers reach only globals; the watch is one per process for that reason.
volatile std::sig_atomic_t g_wakeup_fd = -1;
volatile std::sig_atomic_t g_interrupt = 0;
volatile std::sig_atomic_t g_interrupts = 0;  // how many; the handler runs one at a time
volatile std::sig_atomic_t g_stop = 0;        // a job control stop not yet acted on
std::array<struct sigaction, kWatched.size()> g_previous{};
std::array<bool, kWatched.size()> g_installed{};  // false where the signal was left ignored
constexpr std::size_t kChildEnded = 0;            // SIGCHLD's place in kWatched
sigset_t g_program_mask;  // the signal mask of the thread that started the watch, as it found it

/// The watched signals, for a signal mask.
sigset_t watched_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int watched : kWatched) {
    sigaddset(&set, watched);
  }
  return set;
}

/// Whether `signal` asks the process to stop (job control).
bool is_stop(int signal) noexcept {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

/// Puts back the handlers the watch replaced.
void put_back_handlers() noexcept {
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    if (g_installed[i]) {
      sigaction(kWatched[i], &g_previous[i], nullptr);
      g_installed[i] = false;
    }
  }
}

/// Hands SIGCHLD on to the handler that the program had installed for it, if any: its own
/// children's ends are its business during a run as at any other time.
void chain_child_signal(int signal, siginfo_t* info, void* context) {
  const struct sigaction& program = g_previous[kChildEnded];
  // The watch hears of children stopping and continuing; the program asked not to.
  if ((program.sa_flags & SA_NOCLDSTOP) != 0 && info != nullptr &&
      (info->si_code == CLD_STOPPED || info->si_code == CLD_CONTINUED)) {
    return;
  }
  if ((program.sa_flags & SA_SIGINFO) != 0) {
    if (program.sa_sigaction != nullptr) {
      program.sa_sigaction(signal, info, context);
    }
  } else if (program.sa_handler != SIG_DFL && program.sa_handler != SIG_IGN &&
             program.sa_handler != nullptr) {
    program.sa_handler(signal);
  }
}

extern "C" void on_watched_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (is_stop(signal)) {
    g_stop = signal;
  } else if (signal != SIGCHLD) {
    g_interrupt = signal;
    g_interrupts = g_interrupts + 1;
  }
  const char byte = 1;
  // A full pipe already wakes the waiter, so a dropped byte loses nothing.
  [[maybe_unused]] const ssize_t written = write(g_wakeup_fd, &byte, 1);
  errno = saved_errno;
  if (signal == SIGCHLD) {
    chain_child_signal(signal, info, context);
    errno = saved_errno;
  }
}

/// SIGPIPE alone, for a signal mask.
sigset_t broken_pipe_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::start() {
  if (g_wakeup_fd != -1) {
    return std::unexpected(base::Error("signals are already watched in this process"));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::Error("cannot make a pipe to watch for signals"));
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(fds[0], fds[1]));
}

SignalWatch::SignalWatch(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {
  g_wakeup_fd = write_fd_;
  g_interrupt = 0;
  g_interrupts = 0;
  g_stop = 0;
  hide_from_children(read_fd_);
  hide_from_children(write_fd_);
  // A write of this thread's that meets a closed pipe (the report's reader has gone, as under
  // `| head`) fails with EPIPE instead of ending the runner before its tests are ended; the
  // SIGPIPE it raises stays pending here for output_closed() to see.
  const sigset_t broken_pipe = broken_pipe_set();
  pthread_sigmask(SIG_BLOCK, &broken_pipe, &g_program_mask);
  struct sigaction action {};
  action.sa_sigaction = on_watched_signal;
  action.sa_mask = watched_set();
  // Restarting keeps the report's writes whole; poll() itself is woken through the pipe. A child
  // that stops (SIGTTOU, SIGSTOP) wakes the runner too, so that it is seen and said.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    g_installed[i] = false;
    if (sigaction(kWatched[i], nullptr, &g_previous[i]) != 0) {
      continue;
    }
    // A tool started with an interrupt or a stop ignored (nohup, a script's background job, a
    // shell without job control) keeps it so.
    if (kWatched[i] != SIGCHLD && g_previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    g_installed[i] = sigaction(kWatched[i], &action, nullptr) == 0;
  }
}

SignalWatch::~SignalWatch() {
  put_back_handlers();
  // A SIGPIPE that a report's write raised while the watch blocked it is the runner's: the run
  // has been stopped for it, every test ended, and the run's end takes it from here (the report
  // files are put in place before the console's last write, which meets the closed pipe again).
  // Left pending, it would end the program the moment the mask is put back. One the program
  // itself had blocked is the program's, and stays pending.
  if (sigismember(&g_program_mask, SIGPIPE) == 0) {
    const sigset_t broken_pipe = broken_pipe_set();
    const timespec now{};
    while (sigtimedwait(&broken_pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &g_program_mask, nullptr);
  g_wakeup_fd = -1;
  show_to_children(read_fd_);
  show_to_children(write_fd_);
  close(read_fd_);
  close(write_fd_);
}

int SignalWatch::drain() noexcept {
  char buffer[64];
  while (read(read_fd_, buffer, sizeof buffer) > 0) {
  }
  return g_interrupt;
}

int SignalWatch::interrupt_count() const noexcept {
  return g_interrupts;
}

int SignalWatch::take_stop() noexcept {
  const int signal = g_stop;
  g_stop = 0;
  return signal;
}

void SignalWatch::stop_self(int signal) noexcept {
  const auto at = static_cast<std::size_t>(std::ranges::find(kWatched, signal) - kWatched.begin());
  if (at == kWatched.size() || !g_installed[at]) {
    return;
  }
  struct sigaction handler {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigaction(signal, &stop, &handler);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &just_this, &previous);
  // The process stops here (in an orphaned process group the kernel drops the signal instead),
  // and goes on when it is continued.
  raise(signal);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(signal, &handler, nullptr);
}

bool SignalWatch::output_closed() const noexcept {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void SignalWatch::release_in_child() const noexcept {
  put_back_handlers();
  g_wakeup_fd = -1;
}

SignalBlock::SignalBlock(const SignalWatch* watch) noexcept : watch_(watch) {
  if (watch_ != nullptr) {
    const sigset_t watched = watched_set();
    pthread_sigmask(SIG_BLOCK, &watched, &previous_);
  }
}

SignalBlock::~SignalBlock() {
  if (watch_ != nullptr) {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

void SignalBlock::release_in_child() const noexcept {
  if (watch_ != nullptr) {
    watch_->release_in_child();
    // The program's mask, not the runner's: a test sees SIGPIPE blocked only where the program
    // blocked it.
    pthread_sigmask(SIG_SETMASK, &g_program_mask, nullptr);
  }
}

}  // namespace runner
