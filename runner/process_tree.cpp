#include "runner/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
/// hold spaces and parentheses, so the last ')' ends it.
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
  const std::vector<pid_t> numbers = parse_pids(std::string_view(*text).substr(close + 4));
  if (numbers.size() < 2) {
    return std::nullopt;
  }
  info.parent = numbers[0];
  info.group = numbers[1];
  return info;
}

/// The children of `parent`, from the kernel's list of each of its threads' children, or, where
/// the kernel keeps no such list, from the parent of every process.
std::vector<pid_t> children_of(pid_t parent) {
  const std::string process = "/proc/" + std::to_string(parent);
  if (parent == getpid() && gettid() == parent) {
    // This process forks from its main thread only, and orphans come to that thread while it
    // lives: one file says it all, without listing the threads.
    if (const std::optional<std::string> text =
            read_small_file(process + "/task/" + std::to_string(parent) + "/children")) {
      return parse_pids(*text);
    }
  }
  std::vector<pid_t> children;
  bool listed = false;
  for (const pid_t thread : numbered_entries(process + "/task")) {
    if (const std::optional<std::string> text =
            read_small_file(process + "/task/" + std::to_string(thread) + "/children")) {
      listed = true;
      const std::vector<pid_t> pids = parse_pids(*text);
      children.insert(children.end(), pids.begin(), pids.end());
    }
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
  while (!pending.empty()) {
    const pid_t next = pending.front();
    pending.erase(pending.begin());
    for (const pid_t child : children_of(next)) {
      if (std::optional<ProcessInfo> stat = read_stat(child)) {
        found.push_back(std::move(*stat));
        pending.push_back(child);
      }
    }
  }
  return found;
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

std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known) {
  std::vector<ProcessInfo> strays;
  for (const pid_t child : children_of(getpid())) {
    if (std::ranges::find(known, child) != known.end()) {
      continue;
    }
    if (std::optional<ProcessInfo> stat = read_stat(child)) {
      strays.push_back(std::move(*stat));
      std::vector<ProcessInfo> rest = below({child});
      std::ranges::move(rest, std::back_inserter(strays));
    }
  }
  return strays;
}

Leftovers attribute_strays(const std::vector<ProcessInfo>& strays, pid_t test_group,
                           bool other_child_ended) {
  Leftovers leftovers;
  for (const ProcessInfo& stray : strays) {
    const bool below_test = std::ranges::find(leftovers.of_test, stray.parent, &ProcessInfo::pid) !=
                            leftovers.of_test.end();
    if (!other_child_ended || stray.group == test_group || below_test) {
      leftovers.of_test.push_back(stray);
    } else {
      leftovers.untraced.push_back(stray);
    }
  }
  // Only now, so that what is below an ended parent is still traced through it.
  std::erase_if(leftovers.of_test, [](const ProcessInfo& process) { return process.ended; });
  std::erase_if(leftovers.untraced, [](const ProcessInfo& process) { return process.ended; });
  return leftovers;
}

void kill_and_reap(const std::vector<ProcessInfo>& processes, std::chrono::milliseconds patience) {
  std::vector<pid_t> pending;
  for (const ProcessInfo& process : processes) {
    ::kill(process.pid, SIGKILL);
    pending.push_back(process.pid);
  }
  const Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    // A process is done once reaped here, or gone: one whose parent lives is reaped by that
    // parent, or comes to this process when that parent ends.
    std::erase_if(pending, [](pid_t pid) {
      const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
      return reaped == pid || (reaped < 0 && errno == ECHILD && ::kill(pid, 0) != 0);
    });
    if (pending.empty() || Clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<ProcessInfo> end_leftover_processes(std::chrono::milliseconds grace) {
  const Clock::time_point deadline = Clock::now() + grace;
  auto delay = 1ms;
  for (;;) {
    pid_t reaped = 0;
    do {
      reaped = waitpid(-1, nullptr, WNOHANG);
    } while (reaped > 0 || (reaped < 0 && errno == EINTR));
    if (reaped < 0) {
      return {};  // no child left at all
    }
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, 20ms);
  }
  std::vector<ProcessInfo> killed;
  // A process may start another while it is being killed; a few rounds end those too.
  for (int round = 0; round < 8; ++round) {
    std::vector<ProcessInfo> alive = below({getpid()});
    std::erase_if(alive, [](const ProcessInfo& process) { return process.ended; });
    if (alive.empty()) {
      break;
    }
    for (const ProcessInfo& process : alive) {
      if (std::ranges::find(killed, process.pid, &ProcessInfo::pid) == killed.end()) {
        killed.push_back(process);
      }
    }
    kill_and_reap(alive);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return killed;
}

}  // namespace runner
