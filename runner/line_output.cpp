#include "runner/line_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace runner {
namespace {

thread_local LineSink* current_sink = nullptr;

/// The lock of whole lines: the program's, and a second one that only a forked child takes, which
/// no thread of the program can hold.
std::mutex g_program_lines;
std::mutex g_child_lines;
std::atomic<std::mutex*> g_lines_lock{&g_program_lines};

}  // namespace

ScopedLineSink::ScopedLineSink(LineSink& sink) : previous_(current_sink) {
  current_sink = &sink;
}

ScopedLineSink::~ScopedLineSink() {
  current_sink = previous_;
}

void write_line(std::string_view line) {
  if (current_sink != nullptr) {
    current_sink->write_line(line);
  } else {
    write_error_line(line);
  }
}

void write_error_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  const std::scoped_lock lock(*g_lines_lock.load(std::memory_order_acquire));
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // standard error is closed or full for good: nothing else can take the line
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void renew_line_lock_in_child() noexcept {
  g_lines_lock.store(&g_child_lines, std::memory_order_release);
}

}  // namespace runner
