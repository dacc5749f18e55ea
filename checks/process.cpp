#include "checks/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  [[nodiscard]] std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_ = (std::filesystem::temp_directory_path() / "selftest-XXXXXX").string();
};

/// Runs `argv`; once `cue` (when not empty) appears on its standard error, sends it `signal`.
ProcessResult run(const std::vector<std::string>& argv, std::string_view input,
                  std::string_view cue, int signal, const std::vector<std::string>& environment) {
  TempFile in, out, err;
  std::ofstream(in.path(), std::ios::binary) << input;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.path().c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC,
                                   0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  std::vector<std::string> variables;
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

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    runner::fail("cannot start " + argv.front());
  }
  int wait_status = 0;
  if (!cue.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (err.read().find(cue) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string message(cue);
        message += " never appeared on the standard error of ";
        message += argv.front();
        runner::fail(message);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, signal);
  }
  rusage usage{};
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  result.peak_memory_kib = usage.ru_maxrss;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = out.read();
  result.err = err.read();
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          const std::vector<std::string>& environment) {
  return run(argv, input, {}, 0, environment);
}

std::string read_report(std::string_view kind, const std::string& report) {
  const ProcessResult read =
      run_process({PYTHON_PROGRAM, READ_REPORT_SCRIPT, std::string(kind)}, report);
  if (read.status != 0) {
    runner::fail("Python could not read the " + std::string(kind) + " report:\n" + read.err +
                 "\nreport:\n" + report.substr(0, 4096));
  }
  return read.out;
}

bool process_exists(int pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

ProcessResult run_process_until(const std::vector<std::string>& argv, std::string_view cue,
                                int signal) {
  return run(argv, {}, cue, signal, {});
}

}  // namespace checks
