// The checks' one harness: how it runs a program, keeps a scratch folder and reads a report.
#include "checks/harness.hpp"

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
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "runner/check.hpp"
#include "runner/reports/format_common.hpp"

// NOLINTNEXTLINE(readability-redundant-declaration): POSIX leaves it to the program to declare
extern char** environ;

namespace checks {
namespace {

/// A temporary file, removed when the object ends.
class TempFile {
 public:
  TempFile() {
    // mkstemp replaces the XXXXXX of path_ in place and creates the file, so path_ holds the real
    // name from here on; the descriptor is closed because the file is only ever reopened by its
    // path.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      runner::fail("cannot create a temporary file");
    }
    close(fd);
  }
  // The file is removed by its path; a failure to remove it goes unreported.
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Reads the whole file again on each call, so polling it shows everything the program has
  // written so far.
  [[nodiscard]] std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Set here, before the constructor's body runs mkstemp on it.
  std::string path_ = (std::filesystem::temp_directory_path() / "selftest-XXXXXX").string();
};

/// Reads `fd` up to its first line break (or its end, or 30 s); returns what was read.
std::string read_first_line(int fd) {
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A 100 ms poll lets the loop recheck the 30 s deadline even when nothing arrives.
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      // The end of the input or a read error ends the wait early.
      break;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  // Bytes after the first line break are dropped; with no line break, npos + 1 wraps to 0 and the
  // result is empty.
  return line.substr(0, line.find('\n') + 1);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const std::string_view cue = options.cue;
  const std::optional<ClosedOutput>& closing = options.closed_output;
  // The temporary files are removed when run_process returns, after their contents have been read
  // into the result.
  TempFile in, out, err;
  // The stream is a temporary, so the input is flushed and closed at the end of this statement,
  // before the child opens the file.
  std::ofstream(in.path(), std::ios::binary) << options.input;
  const std::string& out_file = options.out_path.empty() ? out.path() : options.out_path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  int output_pipe[2] = {-1, -1};
  // Both ends are close-on-exec; the dup2 below gives the child a copy on its standard output
  // without that flag, so only that copy survives the exec.
  if (closing) {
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
  // No O_CREAT: this opens the file that mkstemp made and truncates it.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC,
                                   0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  // posix_spawn takes a null-terminated array of char*; the strings in argv live until the call
  // returns.
  args.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::ranges::any_of(options.environment, [&](const std::string& added) {
      // Names are compared with their '=' included, so an added "PATH=..." replaces an inherited
      // "PATH=..." but leaves "PATHX=..." alone.
      return variable.substr(0, variable.find('=') + 1) == added.substr(0, added.find('=') + 1);
    });
    if (!replaced) {
      variables.emplace_back(variable);
    }
  }
  // Added entries go after the kept ones, so an inherited name that is added appears only with the
  // added value.
  variables.insert(variables.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> env;
  env.reserve(variables.size() + 1);
  for (std::string& variable : variables) {
    // env points into the strings of variables, which must not be resized until the spawn is done.
    env.push_back(variable.data());
  }
  env.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Every signal starts at its default action, however this check was started (a CI agent may
  // ignore SIGPIPE, a shell's trap others), but for those that the case ignores on purpose.
  sigset_t defaults;
  sigfillset(&defaults);
  // SIGKILL and SIGSTOP cannot have their action changed, so they stay out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  for (const int number : options.ignored) {
    // Left out of the default set, these signals keep the SIG_IGN that is set just before the
    // spawn.
    sigdelset(&defaults, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // No signal blocked, as a shell starts a program, whatever this check's own process blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // A group id of 0 makes the child lead a group numbered by its own pid, so -pid below reaches
    // it and whatever it starts in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
  // A signal ignored here stays ignored in the program: that is how nohup and a script's
  // background job start it.
  std::vector<struct sigaction> previous(options.ignored.size());
  for (std::size_t i = 0; i < options.ignored.size(); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The change is process-wide and lasts only until the spawn returns; the old actions are saved
    // so they can be put back.
    sigaction(options.ignored[i], &ignore, &previous[i]);
  }
  pid_t pid = 0;
  // The limit is measured from just before the spawn.
  const auto started = std::chrono::steady_clock::now();
  // args[0] is used as a path; posix_spawn does not search PATH.
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  for (std::size_t i = 0; i < options.ignored.size(); ++i) {
    sigaction(options.ignored[i], &previous[i], nullptr);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  std::string first_line;
  if (closing) {
    // The write end is closed here so that only the child holds it, and a read sees the end of the
    // input once the child closes its output.
    close(output_pipe[1]);
    if (spawned == 0) {
      first_line = read_first_line(output_pipe[0]);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // After the first line, waits up to 30 s for the cue on standard error, rereading the file
      // every 5 ms.
      while (err.read().find(closing->cue) == std::string::npos &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Closing the read end is what closes the program's output early; the go file is created after
    // that to mark it.
    close(output_pipe[0]);
    std::ofstream(closing->go_file) << "go\n";
  }
  if (spawned != 0) {
    // Reported after the pipe's ends are closed, so a failed spawn leaves none of them open.
    runner::fail("cannot start " + argv.front());
  }
  int wait_status = 0;
  if (!cue.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && occurrences(err.read(), cue) < options.cue_count) {
      siginfo_t info{};
      // WNOWAIT notices an exit without reaping, so the wait4 below can still collect the status
      // and the resource usage.
      ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid;
      if (std::chrono::steady_clock::now() > deadline) {
        // Past 30 s the program, or its group, is killed and reaped before the test stops, so it
        // is not left running.
        kill(options.own_group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string message(cue);
        message += options.cue_count > 1
                       ? " did not appear " + std::to_string(options.cue_count) + " times"
                       : " never appeared";
        message += " on the standard error of ";
        message += argv.front();
        runner::fail(message + ":\n" + err.read().substr(0, 8192));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (occurrences(err.read(), cue) < options.cue_count) {
      // Ended before its cue: nothing is sent, and its exit status says why.
    } else if (options.drive) {
      options.drive(pid, err.read());
    } else {
      // With the default signal of 0, kill sends nothing and only checks that the target exists.
      kill(options.own_group ? -pid : pid, options.signal);
    }
  }
  rusage usage{};
  bool reaped = false;
  bool overran = false;
  if (options.limit.count() > 0) {
    for (;;) {
      // WNOHANG polling every 10 ms lets the limit be checked; EINTR is retried, and any other
      // error ends the loop unreaped.
      const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
      if (done == pid || (done < 0 && errno != EINTR)) {
        reaped = done == pid;
        break;
      }
      if (std::chrono::steady_clock::now() - started > options.limit) {
        overran = true;
        // After the SIGKILL the loop ends, and the blocking wait below reaps the program.
        kill(options.own_group ? -pid : pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits unless the limit loop already reaped the program, retrying when a signal interrupts the
  // wait.
  while (!reaped && wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  result.overran = overran;
  result.peak_memory_kib = usage.ru_maxrss;
  // An end by a signal maps to 128 plus its number, so SIGKILL (9) gives 137, as
  // exit_status::killed_by computes.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // With out_path set the output stays in that file and out is empty; with a closed output, out is
  // only the first line.
  result.out = closing ? first_line : !options.out_path.empty() ? std::string() : out.read();
  result.err = err.read();
  return result;
}

Report read_report(std::string_view format, const std::string& written) {
  if (format == "pretty") {
    // A pretty report is kept as the runner wrote it.
    return {format, written};
  }
  const ProcessResult read =
      run_process({PYTHON_PROGRAM, READ_REPORT_SCRIPT, std::string(format)}, {.input = written});
  if (read.status != exit_status::kPassed) {
    runner::fail("Python could not read the " + std::string(format) + " report:\n" + read.err +
                 "\nreport:\n" + written.substr(0, 4096));
  }
  return {format, read.out};
}

bool Report::says_outcome(std::string_view name, std::string_view outcome) const {
  if (!pretty()) {
    // Machine formats, as the script prints them, carry a line "name outcome".
    return text_.contains(std::string(name) + " " + std::string(outcome) + "\n");
  }
  // The pretty report pads each word to nine columns before the name; any outcome other than
  // passed or failed is looked for as ignored.
  const std::string_view word = outcome == "passed"   ? "ok       "
                                : outcome == "failed" ? "FAILED   "
                                                      : "ignored  ";
  return text_.contains("  " + std::string(word) + std::string(name) + "\n");
}

std::string Report::output_of(std::string_view name) const {
  // Pretty: the test's section, from its heading to the line that says how to run it alone;
  // otherwise its output line.
  std::size_t at = std::string::npos;
  for (const std::string_view heading :
       pretty() ? std::vector<std::string_view>{" failed:", " passed and wrote:"}
                : std::vector<std::string_view>{" output "}) {
    // The earliest heading found is taken; npos is larger than any position, so a heading that is
    // missing never wins.
    at = std::min(at, text_.find(std::string(name) + std::string(heading)));
  }
  runner::check(at != std::string::npos,
                std::string(name) + " shows no output:\n" + text_.substr(0, 8192));
  // The pretty section ends at whichever comes first, the run-it-alone line or a blank line; if
  // neither is found, end stays npos and the rest of the text is taken.
  const std::size_t end = pretty()
                              ? std::min(text_.find("  run it alone:", at), text_.find("\n\n", at))
                              : text_.find('\n', at);
  return text_.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Report::counts(std::size_t passed, std::size_t failed) const {
  return text_.contains(
      pretty()
          ? "result: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed"
          : "passed=" + std::to_string(passed) + " failed=" + std::to_string(failed));
}

bool Report::names_strays() const {
  // The pretty report is searched for the runner's own heading constant, the other formats for the
  // word "stray ".
  return text_.contains(pretty() ? runner::kStrayProcessesHeading : "stray ");
}

std::optional<std::string> Report::cause_of(std::string_view name) const {
  if (pretty()) {
    // nullopt means this format gives no cause; the empty string below means a machine report gave
    // none for this test.
    return std::nullopt;
  }
  const std::string start = std::string(name) + " failure ";
  const std::size_t at = text_.find(start);
  if (at == std::string::npos) {
    return std::string();
  }
  const std::size_t from = at + start.size();
  // With no line break after the cause, find gives npos and substr takes the rest of the text.
  return text_.substr(from, text_.find('\n', from) - from);
}

std::vector<std::string> command(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

std::vector<std::string> in_mode(std::string_view mode, std::vector<std::string> args) {
  // The option goes before the other arguments.
  args.insert(args.begin(), {"--isolation", std::string(mode)});
  return args;
}

std::string without_line_numbers(std::string_view text, std::string_view file) {
  std::string out;
  // Each pass keeps the text through the file name, writes one N and drops the digits that follow,
  // so "runner_fixture.cpp:42: x" becomes "runner_fixture.cpp:N: x"; a name with no digits after
  // it still gets an N.
  for (std::size_t at = text.find(file); at != std::string_view::npos; at = text.find(file)) {
    out += text.substr(0, at + file.size());
    out += 'N';
    text.remove_prefix(
        std::min(text.size(), text.find_first_not_of("0123456789", at + file.size())));
  }
  out += text;
  return out;
}

std::string read_fixture_report(std::string_view format, const std::string& written) {
  // Uses the default file name, runner_fixture.cpp:.
  return without_line_numbers(read_report(format, written).text());
}

ScratchFolder::ScratchFolder() {
  std::string name = (std::filesystem::temp_directory_path() / "selftest-checks-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with access for its owner only.
  runner::check(mkdtemp(name.data()) != nullptr, "no scratch folder could be made");
  path_ = name;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::names() const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    found.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no order, so the names are sorted to make comparisons stable.
  std::ranges::sort(found);
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  runner::check(in.good(), "the file " + path.string() + " is missing");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

void expect_status(const ProcessResult& result, int status, std::string_view label) {
  if (result.status != status) {
    // Each stream is cut to its first 8192 bytes in the message.
    runner::fail(std::string(label) + ": exit status " + std::to_string(result.status) +
                 ", expected " + std::to_string(status) + "\nstdout:\n" +
                 result.out.substr(0, 8192) + "stderr:\n" + result.err.substr(0, 8192));
  }
}

void expect_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(text.contains(part), std::string(label) + ": \"" + std::string(part) +
                                         "\" is missing from:\n" +
                                         std::string(text.substr(0, 8192)));
}

void expect_not_in(std::string_view text, std::string_view part, std::string_view label) {
  runner::check(!text.contains(part), std::string(label) + ": \"" + std::string(part) +
                                          "\" should not be in:\n" +
                                          std::string(text.substr(0, 8192)));
}

void expect_helpers_gone(const ProcessResult& result, std::size_t expected,
                         std::string_view label) {
  const std::vector<int> helpers = helpers_named_in(result.out);
  // More helpers than expected are allowed; fewer fail the check.
  runner::check(helpers.size() >= expected,
                std::string(label) + ": fewer helpers named than started:\n" + result.out);
  for (const int pid : helpers) {
    // process_exists counts a zombie, so a helper left unreaped fails this check too.
    runner::check(!process_exists(pid),
                  std::string(label) + ": helper " + std::to_string(pid) + " outlived the run");
  }
}

std::vector<int> pids_after(std::string_view text, std::string_view cue) {
  std::vector<int> pids;
  for (std::size_t at = text.find(cue); at != std::string_view::npos; at = text.find(cue, at + 1)) {
    int pid = 0;
    const char* digits = text.data() + at + cue.size();
    // Parses the digits right after the cue and skips an occurrence with none there; "started
    // helper 4242" gives 4242.
    if (std::from_chars(digits, text.data() + text.size(), pid).ec == std::errc()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

int first_pid_after(std::string_view text, std::string_view cue) {
  const std::vector<int> pids = pids_after(text, cue);
  return pids.empty() ? 0 : pids.front();
}

std::vector<int> helpers_named_in(std::string_view text) {
  return pids_after(text, "started helper ");
}

bool process_exists(int pid) {
  // Signal 0 only tests the id; EPERM means the process exists but belongs to another user, so
  // only ESRCH counts as gone.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace checks
