#include "runner/process/signal_watch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "runner/core/hidden_descriptors.hpp"

namespace runner {
namespace {

/// The signals that are the runner's during a run, whatever the program's handler or mask.
constexpr std::array kOwned{SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};

/// The other signals whose default action ends the process (the real-time signals come on top,
/// counted at run time).
constexpr std::array kEndingByDefault{
    SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
    SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

/// Signals 1 to 64, each at its own number.
constexpr int kSignalSlots = 65;

// Signal handlers reach only globals; the watch is one per process for that reason. Lock-free
// atomics, since a signal sent to the process may be handled on any thread of the program's.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_wakeup_fd = -1;
std::atomic<int> g_interrupt = 0;
std::atomic<int> g_interrupts = 0;             // how many
std::atomic<int> g_pause = 0;                  // a job control pause not yet acted on
std::atomic<int> g_watching_thread = 0;        // the thread whose writes are the runner's
std::atomic<int> g_watching_process = 0;       // the runner: not a process forked from it
std::atomic<int> g_child_signals = 0;          // SIGCHLDs received
std::atomic<bool> g_own_write_failed = false;  // a write of the watching thread met a closed pipe
std::atomic<int> g_interrupts_seen = -1;       // interrupts that the run has taken (finish())
/// Set by the runner's thread around its own forks: a test's process puts back the handlers it
/// needs itself, lazily.
thread_local bool t_runner_forking = false;
std::array<struct sigaction, kSignalSlots> g_previous{};
std::array<bool, kSignalSlots> g_installed{};
sigset_t g_watched;       // every signal whose handler is the watch's
sigset_t g_program_mask;  // the signal mask of the thread that started the watch, as it found it
sigset_t g_taken_aside;   // owned signals that the program had blocked and pending at the start
bool g_pipe_pending_at_start = false;  // a SIGPIPE of the program's own was pending then

/// Whether `signal` asks the process to stop (job control).
bool is_stop(int signal) noexcept {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

bool is_owned(int signal) noexcept {
  for (const int owned : kOwned) {
    if (owned == signal) {
      return true;
    }
  }
  return false;
}

/// Whether `signal` may report a fault of the process's own code.
bool is_fault(int signal) noexcept {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
         signal == SIGTRAP || signal == SIGSYS;
}

/// Whether `info` tells of a write of the watching thread's that met a closed pipe: the kernel
/// raises that SIGPIPE for the writing thread, as sent by the process itself.
bool raised_by_own_write(const siginfo_t* info) noexcept {
  return info != nullptr && info->si_code == SI_USER && info->si_pid == getpid() &&
         gettid() == g_watching_thread;
}

/// Puts back the handler the watch replaced for `signal`.
void put_back_handler(int signal) noexcept {
  const auto slot = static_cast<std::size_t>(signal);
  if (g_installed[slot]) {
    sigaction(signal, &g_previous[slot], nullptr);
    g_installed[slot] = false;
  }
}

/// Puts back the handlers the watch replaced.
void put_back_handlers() noexcept {
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    put_back_handler(signal);
  }
}

/// Hands SIGCHLD on to the handler that the program had installed for it, if any: its own
/// children's ends are its business during a run as at any other time.
void chain_child_signal(int signal, siginfo_t* info, void* context) {
  const struct sigaction& program = g_previous[SIGCHLD];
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
  // (SIGCHLD, the one that comes with every test, is put back in a test's process at once, and
  // is spared the system call.)
  if (signal != SIGCHLD && getpid() != g_watching_process) {
    // A process forked from the runner (a test's, which put back only the handlers it needs at
    // once, or one of the program's own): the signal is not the runner's, and takes the course
    // that the program's action gives it, once this handler returns.
    sigaction(signal, &g_previous[static_cast<std::size_t>(signal)], nullptr);
    raise(signal);
    errno = saved_errno;
    return;
  }
  if (is_fault(signal) && info != nullptr && info->si_code > 0) {
    // The process's own fault: it ends by the default action, as without the watch, once this
    // handler returns (the signal is blocked while it runs).
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(signal, &by_default, nullptr);
    raise(signal);
    errno = saved_errno;
    return;
  }
  if (is_stop(signal)) {
    g_pause = signal;
  } else if (signal == SIGCHLD) {
    g_child_signals.fetch_add(1);
  } else if (signal == SIGPIPE && raised_by_own_write(info)) {
    g_own_write_failed = true;
  } else {
    g_interrupt = signal;
    g_interrupts.fetch_add(1);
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

/// Whether the watch takes `signal` over from the program, whose action for it is `previous`.
bool takes_over(int signal, const struct sigaction& previous) noexcept {
  const bool handled = (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL;
  if (is_owned(signal)) {
    // A tool started with an interrupt or a stop ignored (nohup, a script's background job, a
    // shell without job control) keeps it so.
    return signal == SIGCHLD || (previous.sa_flags & SA_SIGINFO) != 0 ||
           previous.sa_handler != SIG_IGN;
  }
  // One that the program handles, ignores or blocks is the program's business.
  return !handled && sigismember(&g_program_mask, signal) == 0;
}

sigset_t only(int signal) noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

/// Takes the owned signals that the program left blocked and pending, so that they do not
/// interrupt the run the moment they are unblocked; they are the program's, and pending again at
/// the watch's end.
void take_aside_the_programs_pending() noexcept {
  sigemptyset(&g_taken_aside);
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return;
  }
  const timespec now{};
  for (const int signal : kOwned) {
    if (sigismember(&g_watched, signal) == 1 && sigismember(&g_program_mask, signal) == 1 &&
        sigismember(&pending, signal) == 1) {
      const sigset_t just_this = only(signal);
      if (sigtimedwait(&just_this, nullptr, &now) == signal) {
        sigaddset(&g_taken_aside, signal);
      }
    }
  }
  g_pipe_pending_at_start = sigismember(&pending, SIGPIPE) == 1;
}

/// At the watch's end, with SIGPIPE blocked: the SIGPIPEs that this thread's own writes raised
/// while it was blocked are the runner's, and are taken; another that came meanwhile (sent by
/// another process) is the program's, and is said to be given back.
bool take_own_broken_pipes() noexcept {
  if (g_pipe_pending_at_start) {
    return false;  // the program's, pending still; one more of the same kind merges with it
  }
  bool foreign = false;
  const sigset_t broken_pipe = only(SIGPIPE);
  const timespec now{};
  siginfo_t info{};
  while (sigtimedwait(&broken_pipe, &info, &now) == SIGPIPE) {
    foreign = foreign || !raised_by_own_write(&info);
  }
  return foreign;
}

/// In every process forked while a watch lives but by the runner's own fork of a test (one that
/// another thread of the program forks): the program's handlers, at once, so that nothing of the
/// runner's acts there.
extern "C" void put_back_handlers_after_fork() {
  if (g_wakeup_fd != -1 && !t_runner_forking) {
    put_back_handlers();
    g_wakeup_fd = -1;
  }
}

}  // namespace

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::start() {
  static const bool registered =
      pthread_atfork(nullptr, nullptr, put_back_handlers_after_fork) == 0;
  static_cast<void>(registered);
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
  g_pause = 0;
  g_child_signals = 0;
  g_own_write_failed = false;
  g_interrupts_seen = -1;
  g_watching_thread = gettid();
  g_watching_process = getpid();
  hide_from_children(read_fd_);
  hide_from_children(write_fd_);
  pthread_sigmask(SIG_SETMASK, nullptr, &g_program_mask);
  sigemptyset(&g_watched);
  const auto consider = [](int signal) {
    if (signal <= 0 || signal >= kSignalSlots) {
      return;
    }
    const auto slot = static_cast<std::size_t>(signal);
    g_installed[slot] = false;
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) {
      return;
    }
    // The watch's own handler, left in a process forked from a runner (a test that runs tests of
    // its own): the program's action is the one that the runner's watch kept, in this copy of its
    // memory.
    if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != on_watched_signal) {
      g_previous[slot] = current;
    }
    if (takes_over(signal, g_previous[slot])) {
      sigaddset(&g_watched, signal);
    }
  };
  for (const int signal : kOwned) {
    consider(signal);
  }
  for (const int signal : kEndingByDefault) {
    consider(signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal < kSignalSlots; ++signal) {
    consider(signal);
  }
  take_aside_the_programs_pending();
  // A write of this thread's that meets a closed pipe fails with EPIPE, whatever SIGPIPE does:
  // taken over, the watch's handler lets it be; handled by the program, it is blocked here, so
  // that the runner's writes do not call the program's handler.
  const struct sigaction& broken_pipe_action = g_previous[SIGPIPE];
  if (sigismember(&g_watched, SIGPIPE) == 0 &&
      ((broken_pipe_action.sa_flags & SA_SIGINFO) != 0 ||
       (broken_pipe_action.sa_handler != SIG_IGN && broken_pipe_action.sa_handler != SIG_DFL))) {
    const sigset_t broken_pipe = only(SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_watched_signal;
  action.sa_mask = g_watched;
  // Restarting keeps the report's writes whole; poll() itself is woken through the pipe. A child
  // that stops (SIGTTOU, SIGSTOP) wakes the runner too, so that it is seen and said.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (sigismember(&g_watched, signal) == 1) {
      g_installed[static_cast<std::size_t>(signal)] = sigaction(signal, &action, nullptr) == 0;
    }
  }
  // Received here whatever the program's mask: a program that reads its signals through
  // sigwait() or signalfd blocks them in every thread.
  pthread_sigmask(SIG_UNBLOCK, &g_watched, nullptr);
}

SignalWatch::~SignalWatch() {
  // Blocked while the program's handlers come back, so that none arrives in between to meet a
  // default action that the program's mask would have held off.
  sigset_t closing = g_watched;
  sigaddset(&closing, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &closing, nullptr);
  put_back_handlers();
  const bool foreign_pipe = take_own_broken_pipes();
  pthread_sigmask(SIG_SETMASK, &g_program_mask, nullptr);
  g_wakeup_fd = -1;
  g_watching_process = 0;
  const struct sigaction& program_child = g_previous[SIGCHLD];
  if ((program_child.sa_flags & SA_NOCLDWAIT) != 0 ||
      ((program_child.sa_flags & SA_SIGINFO) == 0 && program_child.sa_handler == SIG_IGN)) {
    // The program's children were reaped by the kernel as they ended, but not while the watch
    // held SIGCHLD: those that ended meanwhile are reaped now, as the program expects. Nothing of
    // the runner's is left to reap by now.
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
  }
  // What the program had pending at the start is pending again, for the program to take; so is
  // an ended child of its own, where it reads SIGCHLD itself (blocked, for sigwait or signalfd),
  // and an interrupt that came after the run had taken its last look (on another thread of the
  // program's, as the watch was ending).
  if (sigismember(&g_program_mask, SIGCHLD) == 1 && g_child_signals > 0) {
    sigaddset(&g_taken_aside, SIGCHLD);
  }
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (sigismember(&g_taken_aside, signal) == 1) {
      ::kill(getpid(), signal);
    }
  }
  if (foreign_pipe) {
    ::kill(getpid(), SIGPIPE);
  }
  if (g_interrupts_seen >= 0 && g_interrupts > g_interrupts_seen && g_interrupt != 0) {
    ::kill(getpid(), g_interrupt);
  }
  show_to_children(read_fd_);
  show_to_children(write_fd_);
  close(read_fd_);
  close(write_fd_);
}

int SignalWatch::finish() noexcept {
  pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
  g_interrupts_seen = g_interrupts.load();
  return drain();
}

bool SignalWatch::own_write_failed() const noexcept {
  return g_own_write_failed;
}

int SignalWatch::drain() noexcept {
  // A read shorter than the buffer has emptied the pipe: a byte written after it wakes the next
  // poll(), as the pipe stays readable.
  char buffer[64];
  ssize_t got = 0;
  do {
    got = read(read_fd_, buffer, sizeof buffer);
  } while (got == static_cast<ssize_t>(sizeof buffer) || (got < 0 && errno == EINTR));
  return g_interrupt;
}

int SignalWatch::interrupt() const noexcept {
  return g_interrupt;
}

int SignalWatch::child_signals() const noexcept {
  return g_child_signals;
}

int SignalWatch::interrupt_count() const noexcept {
  return g_interrupts;
}

int SignalWatch::take_pause() noexcept {
  const int signal = g_pause.exchange(0);
  return signal;
}

void SignalWatch::pause_self(int signal) noexcept {
  if (signal <= 0 || signal >= kSignalSlots || !g_installed[static_cast<std::size_t>(signal)]) {
    return;
  }
  struct sigaction handler {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigaction(signal, &stop, &handler);
  const sigset_t just_this = only(signal);
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &just_this, &previous);
  // The process stops here (in an orphaned process group the kernel drops the signal instead),
  // and goes on when it is continued.
  raise(signal);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(signal, &handler, nullptr);
}

void SignalWatch::release_in_child() const noexcept {
  // The owned signals, which the program may handle, and SIGPIPE: each of the others was at its
  // default action, and the watch's handler puts that back in a forked process the moment the
  // signal comes (some twenty-five fewer system calls for every test).
  for (const int signal : kOwned) {
    put_back_handler(signal);
  }
  put_back_handler(SIGPIPE);  // the one a test's code most often asks about or sets itself
  g_wakeup_fd = -1;
  t_runner_forking = false;
}

SignalBlock::SignalBlock(const SignalWatch* watch) noexcept : watch_(watch) {
  if (watch_ != nullptr) {
    pthread_sigmask(SIG_BLOCK, &g_watched, &previous_);
    t_runner_forking = true;
  }
}

SignalBlock::~SignalBlock() {
  if (watch_ != nullptr) {
    t_runner_forking = false;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

void SignalBlock::release_in_child() const noexcept {
  if (watch_ != nullptr) {
    watch_->release_in_child();
    // The program's mask, not the runner's: a test has blocked what the program blocked.
    pthread_sigmask(SIG_SETMASK, &g_program_mask, nullptr);
  }
}

}  // namespace runner
