#include "runner/process/group_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "runner/core/hidden_descriptors.hpp"
#include "runner/process/process_control.hpp"
#include "runner/process/signal_watch.hpp"

namespace runner {
namespace {

// The runner tells the keeper one pid_t per event: a test child's pid once it is forked, and its
// negation right before it is reaped.

/// Where the keeper holds its socket and the runner's pidfd once it has closed all else.
constexpr int kChannelFd = 0;
constexpr int kRunnerFd = 1;

/// The most messages sent in one write, and taken in one read.
constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kReadBatch = 1024;

/// How long the keeper lets the runner's words gather once one has come, so that it wakes once
/// for many tests rather than twice for each: it acts only at the runner's end, and takes the
/// words in their order whenever it reads them.
constexpr timespec kGathering{.tv_sec = 0, .tv_nsec = 5'000'000};

/// How long the runner waits for the keeper to take a word from it before it gives the keeper up.
constexpr std::chrono::milliseconds kPatience{1000};

/// The test children the keeper lists at first; the list doubles when it is full.
constexpr std::size_t kFirstCapacity = 1024;

/// Where the limit of descriptors says nothing, the kernel's default ceiling of a process's
/// descriptors (fs.nr_open): how far the keeper closes without close_range().
constexpr int kMostDescriptors = 1 << 20;

/// The signals that a terminal, a shell or a service manager sends to a whole job: the keeper
/// ignores them and leaves only once the runner has (SIGKILL still ends it). It writes nothing,
/// so SIGPIPE is none of its business either.
constexpr std::array kIgnored{SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

/// Sends `signal` to the process that `pidfd` holds, if it is still there.
void signal_pidfd(int pidfd, int signal) noexcept {
#if defined(SYS_pidfd_send_signal)
  syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
#else
  static_cast<void>(pidfd);
  static_cast<void>(signal);
#endif
}

/// The runner's end of the keeper's socket while a keeper runs, for the tests' children to take
/// before they close it (-1 otherwise), and the runner's process, which holds it.
std::atomic<int> g_runners_end{-1};
std::atomic<pid_t> g_runner{0};

/// A test child the keeper lists: its pid, which is its group's id, and a pidfd that holds it
/// (-1 where none could be opened).
struct Kept {
  pid_t child;
  int pidfd;
};

/// The keeper's list of test children. The keeper is forked from a program that may have other
/// threads, so it allocates with mmap() only, never with a lock another thread may have held.
class KeptList {
 public:
  [[nodiscard]] bool lists(pid_t child) const noexcept {
    return std::any_of(entries_, entries_ + size_,
                       [child](const Kept& kept) { return kept.child == child; });
  }

  void add(Kept kept) noexcept {
    if (size_ == capacity_ && !grow()) {
      // No memory for it: this test is not kept, and dies with the runner only by its own signal.
      if (kept.pidfd >= 0) {
        close(kept.pidfd);
      }
      return;
    }
    entries_[size_++] = kept;
  }

  void remove(pid_t child) noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      if (entries_[i].child == child) {
        if (entries_[i].pidfd >= 0) {
          close(entries_[i].pidfd);
        }
        entries_[i] = entries_[--size_];
        return;
      }
    }
  }

  /// Kills the group of every child listed, then the child itself where a pidfd holds it (in
  /// case it left its group). None was reaped by the runner, which says so before every reap: its
  /// pid, and its group's id, were its own while the runner lived. Its process may have died with
  /// the runner and been reaped by init since, while its group lives on; a group's id is not
  /// given again while any process is in it, and a pid only once the kernel has gone round all
  /// the others, which does not happen in the moment since the runner's end.
  void kill_all() const noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      ::kill(-entries_[i].child, SIGKILL);
      if (entries_[i].pidfd >= 0) {
        signal_pidfd(entries_[i].pidfd, SIGKILL);
      }
    }
  }

 private:
  bool grow() noexcept {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Kept)) {
      return false;
    }
    void* memory = mmap(nullptr, capacity * sizeof(Kept), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      return false;
    }
    auto* entries = static_cast<Kept*>(memory);
    if (entries_ != nullptr) {
      std::copy_n(entries_, size_, entries);
      munmap(entries_, capacity_ * sizeof(Kept));
    }
    entries_ = entries;
    capacity_ = capacity;
    return true;
  }

  Kept* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Whether `child`, a child of this process, is still to be reaped by it: one reaped by a handler
/// of the program's that waits for any child has a pid that may be another's by now.
bool unreaped(pid_t child) noexcept {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

/// Takes one message of the runner's.
void take(pid_t message, KeptList& kept) noexcept {
  if (message > 0) {
    // Opened as the message comes: if the child was already reaped and its pid given again, the
    // runner's word of the reap is already in the socket behind this one, and drops it. A child
    // already gone has none, and its group is still killed. The child's own word and the
    // runner's both come before the runner's word of its reap; the second is passed over.
    if (!kept.lists(message)) {
      kept.add(Kept{.child = message, .pidfd = open_pidfd(message)});
    }
  } else if (message < 0 && message != std::numeric_limits<pid_t>::min()) {
    kept.remove(-message);
  }
}

/// Closes every descriptor from `first` on.
void close_from(int first) noexcept {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) {
    return;
  }
#endif
  int last = kMostDescriptors;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMostDescriptors)) {
    last = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = first; fd < last; ++fd) {
    close(fd);
  }
}

/// Keeps `channel` at kChannelFd and `runner` (a pidfd, or -1) at kRunnerFd, and closes every
/// other descriptor: the keeper must hold none of the tests' pipes, none of the runner's (its
/// signal pipe, a report) and none of the program's, whose ends it would keep open. Returns where
/// the runner's pidfd is now, or -1.
int keep_only(int channel, int runner) noexcept {
  if (runner == kChannelFd) {
    runner = fcntl(runner, F_DUPFD, kRunnerFd + 1);
  }
  if (channel != kChannelFd) {
    dup2(channel, kChannelFd);
  }
  if (runner >= 0 && runner != kRunnerFd) {
    dup2(runner, kRunnerFd);
  }
  close_from(runner >= 0 ? kRunnerFd + 1 : kRunnerFd);
  return runner >= 0 ? kRunnerFd : -1;
}

/// The keeper, from the fork to its exit: after a fork in a program that may have threads, it
/// calls nothing that can wait on a lock.
[[noreturn]] void keep(int channel, int runner) noexcept {
  // None of the runner's handlers (they are the program's business, and would take a signal
  // for the runner), nothing blocked: the keeper's signals are its own.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    action.sa_handler = std::ranges::find(kIgnored, signal) != kIgnored.end() ? SIG_IGN : SIG_DFL;
    sigaction(signal, &action, nullptr);  // refused for SIGKILL, SIGSTOP and the C library's own
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A group of its own: a kill of the runner's whole group (a shell's `kill -9 %1`) leaves it to
  // do its work, and no terminal stops it.
  setpgid(0, 0);
  const int runner_fd = keep_only(channel, runner);

  KeptList kept;
  std::array<unsigned char, kReadBatch * sizeof(pid_t)> buffer{};
  std::size_t filled = 0;
  bool runner_gone = false;
  bool polling = runner_fd >= 0;
  for (;;) {
    if (polling && !runner_gone) {
      std::array<pollfd, 2> fds{pollfd{.fd = kChannelFd, .events = POLLIN, .revents = 0},
                                pollfd{.fd = runner_fd, .events = POLLIN, .revents = 0}};
      if (poll(fds.data(), fds.size(), -1) < 0) {
        polling = errno == EINTR;  // otherwise the socket's end alone tells
        continue;
      }
      // The runner's process has ended, though another process (one the program forked without
      // exec) may still hold the runner's end: what the runner sent is all there, read it all.
      runner_gone = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      polling = (fds[1].revents & POLLNVAL) == 0;  // a pidfd poll() cannot take: the socket alone
      if (!runner_gone) {
        nanosleep(&kGathering, nullptr);
      }
    }
    const ssize_t got = recv(kChannelFd, buffer.data() + filled, buffer.size() - filled,
                             runner_gone ? MSG_DONTWAIT : 0);
    if (got < 0 && (errno == EINTR || (errno == EAGAIN && !runner_gone))) {
      continue;
    }
    if (got <= 0) {
      break;  // the end of the socket, or of what the runner sent before it ended
    }
    filled += static_cast<std::size_t>(got);
    const std::size_t whole = filled - filled % sizeof(pid_t);
    for (std::size_t at = 0; at < whole; at += sizeof(pid_t)) {
      pid_t message = 0;
      std::memcpy(&message, buffer.data() + at, sizeof message);
      take(message, kept);
    }
    std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
    filled -= whole;
  }
  kept.kill_all();
  _exit(0);
}

}  // namespace

GroupKeeper::GroupKeeper(const SignalBlock& /*blocked*/) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return;
  }
  // The keeper also watches the runner's process itself: the socket's end does not come while a
  // process the program forked without exec holds a copy of the runner's end.
  const int runner = open_pidfd(getpid());
  const pid_t pid = fork();
  if (pid == 0) {
    keep(ends[1], runner);
  }
  if (runner >= 0) {
    close(runner);
  }
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return;
  }
  // Also here, so that the keeper has left the runner's group before any test starts.
  setpgid(pid, pid);
  pid_ = pid;
  channel_ = ends[0];
  try {
    hide_from_children(channel_);
    g_runner.store(getpid());
    g_runners_end.store(channel_);
  } catch (...) {
    // A test would hold the runner's end: no keeper rather than one that never hears it end.
    stop();
    reap();
  }
}

GroupKeeper::~GroupKeeper() {
  stop();
  reap();
}

void tell_group_keeper_in_child(pid_t parent) noexcept {
  // Only in a child of the runner's: in a test's process the number may be one of its own by now,
  // which a process it forks must not write into. Read, not reset, so that the child writes no
  // page it shares with the runner.
  const int channel = g_runners_end.load();
  if (channel != -1 && g_runner.load() == parent) {
    const pid_t self = getpid();
    [[maybe_unused]] const ssize_t sent =
        ::send(channel, &self, sizeof self, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void GroupKeeper::started(pid_t child) noexcept {
  send(&child, 1);
}

void GroupKeeper::reaping(std::span<const pid_t> children) noexcept {
  std::array<pid_t, kSendBatch> messages{};
  while (active() && !children.empty()) {
    const std::size_t count = std::min(children.size(), messages.size());
    std::ranges::transform(children.first(count), messages.begin(),
                           [](pid_t child) { return -child; });
    send(messages.data(), count);
    children = children.subspan(count);
  }
}

void GroupKeeper::send(const pid_t* messages, std::size_t count) noexcept {
  // A socket holds a few hundred words that the keeper has not read yet (each small write takes a
  // buffer of its own), which a keeper that the machine's load keeps waiting may leave unread: the
  // runner then waits for room, but only so long. A keeper that does not keep up even so (stopped,
  // or gone) is ended, and the run goes on without it rather than stopping on it.
  std::span<const std::byte> left = std::as_bytes(std::span(messages, count));
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (active() && !left.empty()) {
    const ssize_t sent = ::send(channel_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      left = left.subspan(static_cast<std::size_t>(sent));
    } else if (sent == 0 || (errno != EINTR && (errno != EAGAIN || !room_before(give_up)))) {
      stop();
    }
  }
}

bool GroupKeeper::room_before(std::chrono::steady_clock::time_point give_up) const noexcept {
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
  if (wait.count() <= 0) {
    return false;
  }
  pollfd room{.fd = channel_, .events = POLLOUT, .revents = 0};
  // Room, or a signal that broke the wait: the caller tries again, and asks again if it must.
  return poll(&room, 1, static_cast<int>(wait.count())) != 0;
}

void GroupKeeper::stop() noexcept {
  if (channel_ == -1) {
    return;
  }
  if (pid_ > 0 && unreaped(pid_)) {
    ::kill(pid_, SIGKILL);
  }
  g_runners_end.store(-1);
  show_to_children(channel_);
  close(channel_);
  channel_ = -1;
}

void GroupKeeper::reap() noexcept {
  // Waited for a while, never for good: a keeper that a debugger traces is left to init.
  constexpr auto kReapPatience = std::chrono::seconds(2);
  const auto give_up = std::chrono::steady_clock::now() + kReapPatience;
  auto delay = std::chrono::microseconds(50);
  while (pid_ > 0) {
    const pid_t reaped = waitpid(pid_, nullptr, WNOHANG | __WALL);
    if ((reaped != 0 && !(reaped < 0 && errno == EINTR)) ||
        std::chrono::steady_clock::now() >= give_up) {
      break;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::microseconds(20'000));
  }
  pid_ = -1;
}

}  // namespace runner
