#include "runner/process/process_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace runner {
namespace {

std::string& root_in_use() {
  static std::string root = "/proc";
  return root;
}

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

}  // namespace

std::string ProcessInfo::description() const {
  return "process " + std::to_string(pid) + " (" + command + ")" +
         (kill_refused ? ", whose kill was refused" : "");
}

std::string leak_line(const ProcessInfo& process) {
  if (process.kill_refused) {
    return "test leaked process " + std::to_string(process.pid) + " (" + process.command +
           "), which could not be killed (the kill was refused)";
  }
  return "test leaked " + process.description() + ", which was killed";
}

bool same_process(const ProcessInfo& a, const ProcessInfo& b) {
  return a.pid == b.pid && a.start_time == b.start_time;
}

const std::string& process_root() {
  return root_in_use();
}

ProcessRootForChecks::ProcessRootForChecks(std::string root)
    : previous_(std::exchange(root_in_use(), std::move(root))) {}

ProcessRootForChecks::~ProcessRootForChecks() {
  root_in_use() = std::move(previous_);
}

bool processes_can_be_listed() {
  return access((process_root() + "/" + std::to_string(getpid()) + "/task").c_str(), R_OK) == 0;
}

namespace {

/// What a task's line says: "pid (command) state ppid pgrp ...", where the command may itself hold
/// spaces and parentheses, so the last ')' ends it.
struct TaskLine {
  std::string command;
  char state = '?';
  /// From the parent on: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  /// stime cutime cstime priority nice num_threads itrealvalue starttime.
  std::vector<std::uint64_t> numbers;
};

constexpr std::size_t kFlags = 5;
constexpr std::size_t kThreads = 16;
constexpr std::size_t kStartTime = 18;
constexpr std::uint64_t kExiting = 0x4;  // PF_EXITING, in the kernel's flags of the task

std::optional<TaskLine> read_task_line(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) {
    return std::nullopt;
  }
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= text->size()) {
    return std::nullopt;
  }
  TaskLine line;
  line.command = text->substr(open + 1, close - open - 1);
  line.state = (*text)[close + 2];
  std::string_view fields = std::string_view(*text).substr(std::min(text->size(), close + 4));
  while (!fields.empty() && line.numbers.size() <= kStartTime) {
    const std::size_t space = fields.find(' ');
    std::string_view field = fields.substr(0, space);
    std::int64_t value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    line.numbers.push_back(static_cast<std::uint64_t>(value));
    fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
  }
  return line;
}

bool has_ended(const TaskLine& line) {
  return line.state == 'Z' || line.state == 'X';
}

bool is_exiting(const TaskLine& line) {
  return line.numbers.size() > kFlags && (line.numbers[kFlags] & kExiting) != 0;
}

/// How far the threads of a process other than its leader are from their end.
struct OtherThreads {
  bool running = false;  ///< one has neither ended nor begun its exit
  bool exiting = false;  ///< one is on its way out, and none runs
};

OtherThreads other_threads_of(pid_t pid) {
  const std::string tasks = process_root() + "/" + std::to_string(pid) + "/task";
  OtherThreads others;
  for (const pid_t thread : numbered_entries(tasks)) {
    if (thread == pid) {
      continue;
    }
    // A thread that has gone since it was listed is no longer anything.
    if (const std::optional<TaskLine> line =
            read_task_line(tasks + "/" + std::to_string(thread) + "/stat");
        line && !has_ended(*line)) {
      if (!is_exiting(*line)) {
        return OtherThreads{.running = true, .exiting = false};
      }
      others.exiting = true;
    }
  }
  return others;
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
  const std::optional<TaskLine> line =
      read_task_line(process_root() + "/" + std::to_string(pid) + "/stat");
  if (!line || line->numbers.size() < 2) {
    return std::nullopt;
  }
  ProcessInfo info;
  info.pid = pid;
  info.command = line->command;
  info.parent = static_cast<pid_t>(line->numbers[0]);
  info.group = static_cast<pid_t>(line->numbers[1]);
  info.ended = has_ended(*line);
  info.exiting = is_exiting(*line);
  info.start_time = line->numbers.size() > kStartTime ? line->numbers[kStartTime] : 0;
  // The process's line is its leader thread's. A process lives while any of its threads does: a
  // leader that ended (a main that called pthread_exit) or is on its way out may leave others
  // running. Those are read only then, and only where the count of threads says there are any.
  const bool others_counted = line->numbers.size() > kThreads;
  if ((info.ended || info.exiting) && (!others_counted || line->numbers[kThreads] > 1)) {
    const OtherThreads others = other_threads_of(pid);
    if (others.running) {
      info.ended = false;
      info.exiting = false;
    } else if (others.exiting) {
      info.ended = false;
      info.exiting = true;
    }
  }
  return info;
}

std::vector<pid_t> children_of(pid_t parent, std::span<const pid_t> threads) {
  const std::string process = process_root() + "/" + std::to_string(parent);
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
    for (const pid_t pid : numbered_entries(process_root())) {
      const std::optional<ProcessInfo> stat = read_process(pid);
      if (stat && stat->parent == parent) {
        children.push_back(pid);
      }
    }
  }
  return children;
}

std::vector<ProcessInfo> processes_below(std::vector<pid_t> pending) {
  std::vector<ProcessInfo> found;
  for (std::size_t next = 0; next < pending.size(); ++next) {
    for (const pid_t child : children_of(pending[next])) {
      if (std::optional<ProcessInfo> stat = read_process(child)) {
        found.push_back(std::move(*stat));
        pending.push_back(child);
      }
    }
  }
  return found;
}

pid_t reaper_thread_of(pid_t pid) {
  const std::string tasks = process_root() + "/" + std::to_string(pid) + "/task/";
  const auto alive = [&](pid_t thread) {
    const std::optional<TaskLine> line = read_task_line(tasks + std::to_string(thread) + "/stat");
    return line && !has_ended(*line) && !is_exiting(*line);
  };
  // The leader first, without listing the threads: it is the one in all but odd programs.
  if (alive(pid)) {
    return pid;
  }
  const std::vector<pid_t> threads = numbered_entries(tasks);
  const auto first = std::ranges::find_if(threads, alive);
  return first == threads.end() ? 0 : *first;
}

namespace {

/// The number after `key` ("\nTracerPid:") in the status of task `pid`, or 0.
pid_t status_number(pid_t pid, std::string_view key) {
  const std::optional<std::string> status =
      read_small_file(process_root() + "/" + std::to_string(pid) + "/status");
  const std::size_t at = status ? status->find(key) : std::string::npos;
  if (at == std::string::npos) {
    return 0;
  }
  std::string_view rest = std::string_view(*status).substr(at + key.size());
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  pid_t number = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), number);
  return number;
}

}  // namespace

pid_t tracer_of(pid_t pid) {
  // TracerPid names the thread that traces; its process is the one to name and to end.
  const pid_t thread = status_number(pid, "\nTracerPid:");
  if (thread <= 0) {
    return 0;
  }
  const pid_t process = status_number(thread, "\nTgid:");
  return process > 0 ? process : thread;
}

std::vector<pid_t> tasks_of(pid_t pid) {
  return numbered_entries(process_root() + "/" + std::to_string(pid) + "/task");
}

bool is_leaving(pid_t pid) {
  const std::optional<ProcessInfo> stat = read_process(pid);
  return stat && (stat->ended || stat->exiting);
}

std::vector<ProcessInfo> alive_below(pid_t pid) {
  std::vector<ProcessInfo> found = processes_below({pid});
  std::erase_if(found, [](const ProcessInfo& process) { return process.ended; });
  return found;
}

}  // namespace runner
