#include "runner/process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return text;
}

/// The names of the numbered entries of `path`: the processes of /proc, or a process's threads.
std::vector<pid_t> numbered_entries(const std::string& path) {
  std::vector<pid_t> numbers;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    return numbers;
  }
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name(entry->d_name);
    pid_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error == std::errc() && end == name.data() + name.size()) {
      numbers.push_back(number);
    }
  }
  closedir(directory);
  return numbers;
}

std::vector<pid_t> parse_pids(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error == std::errc()) {
      pids.push_back(pid);
    }
    text.remove_prefix(std::min(text.size(), static_cast<std::size_t>(end - text.data()) + 1));
  }
  return pids;
}

/// A process's line in /proc: "pid (command) state ppid pgrp ...", where the command may itself
/// hold spaces and parentheses, so the last ')' ends it. The start time is its 22nd field.
std::optional<ProcessInfo> read_stat(pid_t pid) {
  const std::optional<std::string> text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return std::nullopt;
  }
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= text->size()) {
    return std::nullopt;
  }
  ProcessInfo info;
  info.pid = pid;
  info.command = text->substr(open + 1, close - open - 1);
  info.ended = (*text)[close + 2] == 'Z' || (*text)[close + 2] == 'X';
  // From the parent on: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads itrealvalue starttime.
  std::string_view fields = std::string_view(*text).substr(close + 4);
  std::vector<std::uint64_t> numbers;
  while (!fields.empty() && numbers.size() < 19) {
    const std::size_t space = fields.find(' ');
    std::string_view field = fields.substr(0, space);
    std::int64_t value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    numbers.push_back(static_cast<std::uint64_t>(value));
    fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
  }
  if (numbers.size() < 2) {
    return std::nullopt;
  }
  info.parent = static_cast<pid_t>(numbers[0]);
  info.group = static_cast<pid_t>(numbers[1]);
  constexpr std::uint64_t kExiting = 0x4;  // PF_EXITING, in the kernel's flags of the task
  info.exiting = numbers.size() > 5 && (numbers[5] & kExiting) != 0;
  info.start_time = numbers.size() == 19 ? numbers[18] : 0;
  return info;
}

/// The children of `parent` listed by the kernel for each of its threads (`threads`, or every
/// thread when empty), or, where the kernel keeps no such list, from the parent of every process.
std::vector<pid_t> children_of(pid_t parent, std::span<const pid_t> threads = {}) {
  const std::string process = "/proc/" + std::to_string(parent);
  std::vector<pid_t> children;
  bool listed = false;
  const std::vector<pid_t> all = threads.empty()
                                     ? numbered_entries(process + "/task")
                                     : std::vector<pid_t>(threads.begin(), threads.end());
  for (const pid_t thread : all) {
    if (const std::optional<std::string> text =
            read_small_file(process + "/task/" + std::to_string(thread) + "/children")) {
      listed = true;
      for (const pid_t pid : parse_pids(*text)) {
        if (std::ranges::find(children, pid) == children.end()) {
          children.push_back(pid);
        }
      }
    }
  }
  if (!listed && !threads.empty()) {
    return children_of(parent);  // a thread asked for has ended: every thread instead
  }
  if (!listed) {
    for (const pid_t pid : numbered_entries("/proc")) {
      const std::optional<ProcessInfo> stat = read_stat(pid);
      if (stat && stat->parent == parent) {
        children.push_back(pid);
      }
    }
  }
  return children;
}

/// The processes below those in `pending` (not these themselves), parents before children.
std::vector<ProcessInfo> below(std::vector<pid_t> pending) {
  std::vector<ProcessInfo> found;
  for (std::size_t next = 0; next < pending.size(); ++next) {
    for (const pid_t child : children_of(pending[next])) {
      if (std::optional<ProcessInfo> stat = read_stat(child)) {
        found.push_back(std::move(*stat));
        pending.push_back(child);
      }
    }
  }
  return found;
}

/// Whether the process with `process`'s pid is still that process.
bool still_the_same(const ProcessInfo& process) {
  const std::optional<ProcessInfo> now = read_stat(process.pid);
  return now && (process.start_time == 0 || now->start_time == process.start_time);
}

bool same_process(const ProcessInfo& a, const ProcessInfo& b) {
  return a.pid == b.pid && a.start_time == b.start_time;
}

/// Reaps every child of this process that has ended; returns false once the kernel says that
/// this process has no child at all.
bool reap_ended_children() {
  for (;;) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) {
      continue;
    }
    return reaped == 0;
  }
}

}  // namespace

std::string ProcessInfo::description() const {
  return "process " + std::to_string(pid) + " (" + command + ")";
}

std::string leak_line(const ProcessInfo& process) {
  return "test leaked " + process.description() + ", which was killed";
}

SubreaperScope::SubreaperScope() noexcept {
  if (prctl(PR_GET_CHILD_SUBREAPER, &previous_) == 0) {
    set_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
}

SubreaperScope::~SubreaperScope() {
  if (set_) {
    prctl(PR_SET_CHILD_SUBREAPER, previous_);
  }
}

void become_subreaper() noexcept {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool signal_process(const ProcessInfo& process, int signal) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
  if (fd >= 0) {
    // The descriptor holds whichever process had the pid when it was opened; once the start time
    // says that this is the one found, the signal reaches it or nothing.
    const bool sent =
        still_the_same(process) && syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    close(fd);
    return sent;
  }
  if (errno == ESRCH) {
    return false;
  }
#endif
  // No pidfds here: checked just before it is sent, a pid taken again in between is still hit.
  return still_the_same(process) && ::kill(process.pid, signal) == 0;
}

bool ProgramProcesses::owns(const ProcessInfo& child) const {
  return child.group == group || std::ranges::any_of(present, [&](const ProcessInfo& process) {
           return same_process(process, child);
         });
}

namespace {

/// The children of this process where the runner finds them: its own thread's, which are the
/// tests' children, and the main thread's, where orphans go while it lives.
std::vector<pid_t> children_of_the_runner() {
  const pid_t process = getpid();
  const pid_t thread = gettid();
  const std::array<pid_t, 2> threads{process, thread};
  return children_of(process, std::span(threads).first(thread == process ? 1 : 2));
}

}  // namespace

ProgramProcesses program_processes_now() {
  ProgramProcesses program{.group = getpgrp(), .present = {}};
  for (const pid_t child : children_of_the_runner()) {
    if (std::optional<ProcessInfo> stat = read_stat(child)) {
      program.present.push_back(std::move(*stat));
    }
  }
  return program;
}

std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known,
                                                const ProgramProcesses& program) {
  std::vector<ProcessInfo> strays;
  for (const pid_t child : children_of_the_runner()) {
    if (std::ranges::find(known, child) != known.end()) {
      continue;
    }
    std::optional<ProcessInfo> stat = read_stat(child);
    if (!stat || program.owns(*stat)) {
      continue;
    }
    strays.push_back(std::move(*stat));
    std::vector<ProcessInfo> rest = below({child});
    std::ranges::move(rest, std::back_inserter(strays));
  }
  return strays;
}

bool is_leaving(pid_t pid) {
  const std::optional<ProcessInfo> stat = read_stat(pid);
  return stat && (stat->ended || stat->exiting);
}

std::vector<ProcessInfo> alive_below(pid_t pid) {
  std::vector<ProcessInfo> found = below({pid});
  std::erase_if(found, [](const ProcessInfo& process) { return process.ended; });
  return found;
}

Leftovers attribute_strays(const std::vector<ProcessInfo>& strays, std::span<const pid_t> groups) {
  constexpr auto kNobody = static_cast<std::size_t>(-1);
  Leftovers leftovers;
  leftovers.of_test.resize(groups.size());
  std::vector<std::pair<pid_t, std::size_t>> owners;  // each stray's test, parents first
  for (const ProcessInfo& stray : strays) {
    std::size_t owner =
        static_cast<std::size_t>(std::ranges::find(groups, stray.group) - groups.begin());
    if (owner == groups.size()) {
      const auto parent =
          std::ranges::find(owners, stray.parent, &std::pair<pid_t, std::size_t>::first);
      owner = parent != owners.end() ? parent->second : kNobody;
    }
    owners.emplace_back(stray.pid, owner);
    (owner == kNobody ? leftovers.untraced : leftovers.of_test[owner]).push_back(stray);
  }
  // Only now, so that what is below an ended parent is still traced through it.
  const auto ended = [](const ProcessInfo& process) { return process.ended; };
  for (std::vector<ProcessInfo>& of_test : leftovers.of_test) {
    std::erase_if(of_test, ended);
  }
  std::erase_if(leftovers.untraced, ended);
  return leftovers;
}

bool finished_with(const ProcessInfo& process) {
  const std::optional<ProcessInfo> now = read_stat(process.pid);
  if (!now || (process.start_time != 0 && now->start_time != process.start_time)) {
    return true;  // gone, and its pid perhaps another's by now
  }
  if (now->parent == getpid()) {
    // A child of this process: its pid stays its own until it is reaped here.
    return now->ended && waitpid(process.pid, nullptr, WNOHANG) == process.pid;
  }
  return now->ended;  // its parent's to reap
}

std::vector<ProcessInfo> kill_processes(const std::vector<ProcessInfo>& processes) {
  std::vector<ProcessInfo> dying;
  for (const ProcessInfo& process : processes) {
    if (process.ended) {
      if (process.parent == getpid()) {
        waitpid(process.pid, nullptr, WNOHANG);
      }
      continue;
    }
    signal_process(process, SIGKILL);
    dying.push_back(process);
  }
  return dying;
}

std::vector<ProcessInfo> end_leftover_processes(std::chrono::milliseconds grace,
                                                std::chrono::milliseconds patience) {
  const Clock::time_point grace_over = Clock::now() + grace;
  auto delay = 1ms;
  for (;;) {
    if (!reap_ended_children()) {
      return {};  // no child left at all
    }
    if (Clock::now() >= grace_over) {
      break;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, 20ms);
  }
  std::vector<ProcessInfo> killed;
  const Clock::time_point patience_over = Clock::now() + patience;
  // Every thread's children are read, since a test's threads fork too; and a process may start
  // another while it is being killed, which the next round finds. The kernel has the last word:
  // the rounds end when this process has no child at all, alive or waiting to be reaped.
  // Without /proc nothing below can be named: what stayed in the test's group ends with it when
  // the runner reaps the test's process.
  const bool listable = access(("/proc/" + std::to_string(getpid()) + "/task").c_str(), R_OK) == 0;
  while (listable && reap_ended_children()) {
    for (const ProcessInfo& process : alive_below(getpid())) {
      if (std::ranges::none_of(killed,
                               [&](const ProcessInfo& k) { return same_process(k, process); })) {
        killed.push_back(process);
      }
      signal_process(process, SIGKILL);
    }
    if (Clock::now() >= patience_over) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return killed;
}

std::vector<ProcessInfo> kill_tree(pid_t child) {
  ::kill(-child, SIGSTOP);
  ::kill(child, SIGSTOP);
  std::vector<ProcessInfo> tree;
  for (int round = 0; round < 16; ++round) {
    bool found_new = false;
    for (const ProcessInfo& process : alive_below(child)) {
      if (std::ranges::none_of(tree,
                               [&](const ProcessInfo& t) { return same_process(t, process); })) {
        signal_process(process, SIGSTOP);
        tree.push_back(process);
        found_new = true;
      }
    }
    if (!found_new) {
      break;
    }
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  for (const ProcessInfo& process : tree) {
    signal_process(process, SIGKILL);
  }
  return tree;
}

}  // namespace runner
