/*
 * Starts a program with posix_spawn and reports its exit status, standard output, standard error
 * and peak memory, so checks can judge a program from outside. Standard input comes from a
 * temporary file holding the given text. Standard error always goes to a temporary file that is
 * reread while the program runs. Standard output goes to a temporary file, a caller's file, or a
 * pipe or socket whose reading end is closed early. After spawning, run may wait for a cue on
 * standard error and then signal or drive the program, may enforce a time limit, and then reaps
 * it; the exported functions differ only in the options they pass to run.
 */
#include "checks/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runner/check.hpp"

// NOLINTNEXTLINE(readability-redundant-declaration): POSIX leaves it to the program to declare
extern char** environ;

namespace checks {
namespace {

/// A temporary file, removed when the object ends.
class TempFile {
 public:
  TempFile() {
    // mkstemp replaces the XXXXXX of path_ in place, so path() names the created file; the
    // descriptor is closed at once because every later use reopens the file by its path.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      runner::fail("cannot create a temporary file");
    }
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Reads the whole file on each call, so repeated calls while the child runs see everything it
  // has written so far.
  [[nodiscard]] std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_ = (std::filesystem::temp_directory_path() / "selftest-XXXXXX").string();
};

/// Runs `argv`; once the interruption's cue (when not empty) appears on its standard error,
/// sends it the signal. With `out_path`, its standard output goes to that file.
/// Reads `fd` up to its first line break (or its end, or 30 s); returns what was read.
std::string read_first_line(int fd) {
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // The 100 ms timeout makes the loop recheck the 30 s deadline even when nothing arrives; a
    // timeout or poll error just loops.
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A read of 0 is end of file (the writer closed its end) and ends the loop, as does a read
    // error.
    if (got <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  // Without a line break, npos + 1 wraps to 0 and the result is empty; with "ab\ncd" read, it is
  // "ab\n".
  return line.substr(0, line.find('\n') + 1);
}

/// How often `part` is in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Matches do not overlap: "aaa" holds "aa" once. An empty part would never advance the search,
  // so run only calls this with a non-empty cue.
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

ProcessResult run(const std::vector<std::string>& argv, std::string_view input,
                  const Interruption& interruption, const std::vector<std::string>& environment,
                  const std::string* out_path = nullptr, const ClosedOutput* closing = nullptr,
                  const std::function<void(int pid, std::string_view err)>* drive = nullptr) {
  const std::string_view cue = interruption.cue;
  TempFile in, out, err;
  // The whole input is written before the spawn, so the child reads all of it and then meets end
  // of file.
  std::ofstream(in.path(), std::ios::binary) << input;
  const std::string& out_file = out_path != nullptr ? *out_path : out.path();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  int output_pipe[2] = {-1, -1};
  // Both ends are close-on-exec; only the write end dup2'd onto standard output reaches the child,
  // because the descriptor dup2 makes does not keep that flag.
  if (closing != nullptr) {
    const bool made = closing->socket
                          ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output_pipe) == 0
                          : pipe2(output_pipe, O_CLOEXEC) == 0;
    if (!made) {
      runner::fail("cannot make a pipe");
    }
    posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_TRUNC | O_CREAT, 0600);
  }
  // No O_CREAT is needed here because the TempFile constructor already created the file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC,
                                   0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    // posix_spawn takes non-const char pointers; the strings of argv outlive the spawn.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  std::vector<std::string> variables;
  // An inherited variable is dropped when an entry of environment has the same name up to its '=';
  // the entries are then appended, so "PATH=/x" replaces the inherited PATH.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::ranges::any_of(environment, [&](const std::string& added) {
      return variable.substr(0, variable.find('=') + 1) == added.substr(0, added.find('=') + 1);
    });
    if (!replaced) {
      variables.emplace_back(variable);
    }
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> env;
  env.reserve(variables.size() + 1);
  for (std::string& variable : variables) {
    env.push_back(variable.data());
  }
  env.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Every signal starts at its default action, however this check was started (a CI agent may
  // ignore SIGPIPE, a shell's trap others), but for those that the case ignores on purpose.
  sigset_t defaults;
  // SIGKILL and SIGSTOP are taken out because their action cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  for (const int number : interruption.ignored) {
    sigdelset(&defaults, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // No signal blocked, as a shell starts a program, whatever this check's own process blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (interruption.whole_group) {
    // Process group 0 makes the child the leader of a new group numbered by its pid, so kill(-pid)
    // later reaches it and any descendants still in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
  // A signal ignored here stays ignored in the program: that is how nohup and a script's
  // background job start it.
  std::vector<struct sigaction> previous(interruption.ignored.size());
  // The parent ignores these signals only for the spawn, keeping the previous actions so it can
  // restore them right afterwards.
  for (std::size_t i = 0; i < interruption.ignored.size(); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(interruption.ignored[i], &ignore, &previous[i]);
  }
  pid_t pid = 0;
  const auto started = std::chrono::steady_clock::now();
  // args[0] is used as a path: posix_spawn does not search PATH.
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  for (std::size_t i = 0; i < interruption.ignored.size(); ++i) {
    sigaction(interruption.ignored[i], &previous[i], nullptr);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  std::string first_line;
  if (closing != nullptr) {
    // The parent's copy of the write end is closed so the child holds the only writer.
    close(output_pipe[1]);
    if (spawned == 0) {
      // The first line is read, closing->cue is awaited on standard error for up to 30 s, and only
      // then is the read end closed and the go file written, so the child meets a closed output
      // only once it is told to go on.
      first_line = read_first_line(output_pipe[0]);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (err.read().find(closing->cue) == std::string::npos &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    close(output_pipe[0]);
    std::ofstream(closing->go_file) << "go\n";
  }
  // A failed spawn is reported only after the spawn objects are destroyed and the signal actions
  // restored.
  if (spawned != 0) {
    runner::fail("cannot start " + argv.front());
  }
  int wait_status = 0;
  if (!cue.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && occurrences(err.read(), cue) < interruption.cue_count) {
      siginfo_t info{};
      // WNOWAIT notes an exit without reaping, so the wait4 below still collects the status and
      // resource usage.
      ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid;
      // After 30 s the program is killed and reaped, and the failure shows up to 8192 bytes of its
      // standard error.
      if (std::chrono::steady_clock::now() > deadline) {
        kill(interruption.whole_group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string message(cue);
        message += interruption.cue_count > 1
                       ? " did not appear " + std::to_string(interruption.cue_count) + " times"
                       : " never appeared";
        message += " on the standard error of ";
        message += argv.front();
        runner::fail(message + ":\n" + err.read().substr(0, 8192));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count is checked again because the loop also ends when the program exits first.
    if (occurrences(err.read(), cue) < interruption.cue_count) {
      // Ended before its cue: nothing is sent, and its exit status says why.
    } else if (drive != nullptr) {
      (*drive)(pid, err.read());
    } else {
      // A negative pid signals the whole group started at the spawn.
      kill(interruption.whole_group ? -pid : pid, interruption.signal);
    }
  }
  rusage usage{};
  bool reaped = false;
  bool overran = false;
  // Polls every 10 ms without blocking; EINTR retries, another error stops polling without a reap,
  // and an overrun kills the program but leaves the reaping to the loop below.
  if (interruption.limit.count() > 0) {
    for (;;) {
      const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
      if (done == pid || (done < 0 && errno != EINTR)) {
        reaped = done == pid;
        break;
      }
      if (std::chrono::steady_clock::now() - started > interruption.limit) {
        overran = true;
        kill(interruption.whole_group ? -pid : pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Blocks until the program is reaped, retrying after EINTR; skipped when the polling loop
  // already reaped it.
  while (!reaped && wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  result.overran = overran;
  result.peak_memory_kib = usage.ru_maxrss;
  // A signal death reads as 128 plus its number, as shells report it: SIGKILL (9) gives 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // With a pipe or socket only the first line was read; with out_path the caller reads its own
  // file, so out stays empty.
  result.out = closing != nullptr ? first_line : out_path != nullptr ? std::string() : out.read();
  result.err = err.read();
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          const std::vector<std::string>& environment) {
  return run(argv, input, Interruption{}, environment);
}

ProcessResult run_process_within(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  // Its own process group lets the kill on overrun reach any children too; with an empty cue no
  // signal is sent first.
  return run(argv, {},
             Interruption{.cue = {},
                          .signal = 0,
                          .whole_group = true,
                          .ignored = {},
                          .cue_count = 1,
                          .limit = limit},
             {});
}

ProcessResult run_process_interrupted(const std::vector<std::string>& argv,
                                      const Interruption& interruption) {
  return run(argv, {}, interruption, {});
}

ProcessResult run_process_closing_output(const std::vector<std::string>& argv,
                                         const ClosedOutput& closing,
                                         const std::vector<std::string>& environment) {
  // The program's output goes to a pipe whose reading end is closed once closing->cue appears.
  return run(argv, {}, Interruption{}, environment, nullptr, &closing);
}

ProcessResult run_process_into(const std::vector<std::string>& argv, const std::string& out_path,
                               const std::vector<std::string>& environment) {
  // Standard output goes to out_path, and the result's out is empty.
  return run(argv, {}, Interruption{}, environment, &out_path);
}

std::string read_report(std::string_view kind, const std::string& report) {
  // The report is the script's standard input; a nonzero exit stops the test with the script's
  // standard error and the first 4096 bytes of the report.
  const ProcessResult read =
      run_process({PYTHON_PROGRAM, READ_REPORT_SCRIPT, std::string(kind)}, report);
  if (read.status != 0) {
    runner::fail("Python could not read the " + std::string(kind) + " report:\n" + read.err +
                 "\nreport:\n" + report.substr(0, 4096));
  }
  return read.out;
}

std::vector<int> pids_after(std::string_view text, std::string_view cue) {
  std::vector<int> pids;
  // The search moves on by one character, so overlapping cues count; a cue not followed directly
  // by digits adds nothing. "pid 12 pid 34" with cue "pid " gives {12, 34}.
  for (std::size_t at = text.find(cue); at != std::string_view::npos; at = text.find(cue, at + 1)) {
    int pid = 0;
    const char* digits = text.data() + at + cue.size();
    if (std::from_chars(digits, text.data() + text.size(), pid).ec == std::errc()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

bool process_exists(int pid) {
  // Signal 0 only checks; EPERM still means the process exists, so only ESRCH counts as gone.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

ProcessResult run_process_driven(const std::vector<std::string>& argv, std::string_view cue,
                                 const std::function<void(int pid, std::string_view err)>& drive,
                                 const std::vector<int>& ignored,
                                 const std::vector<std::string>& environment) {
  // A non-null drive is called in place of sending a signal, so signal 0 is never sent.
  return run(argv, {},
             Interruption{.cue = cue, .signal = 0, .whole_group = true, .ignored = ignored},
             environment, nullptr, nullptr, &drive);
}

ProcessResult run_process_until(const std::vector<std::string>& argv, std::string_view cue,
                                int signal) {
  // Only the program itself is signalled, not a group, since it keeps this process's group.
  return run(argv, {},
             Interruption{.cue = cue, .signal = signal, .whole_group = false, .ignored = {}}, {});
}

}  // namespace checks
