#include "runner/line_output.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace runner {
namespace {

thread_local LineSink* current_sink = nullptr;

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
  static std::mutex stderr_mutex;
  std::string whole(line);
  whole += '\n';
  const std::scoped_lock lock(stderr_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace runner
