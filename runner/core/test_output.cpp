#include "runner/test_output.hpp"

#include <cstdio>
#include <mutex>

namespace runner {
namespace {

thread_local TestOutput* current_output = nullptr;

}  // namespace

void write_error_line(std::string_view line) {
  static std::mutex stderr_mutex;
  std::string whole(line);
  whole += '\n';
  const std::scoped_lock lock(stderr_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void TestOutput::write_line(std::string_view line) {
  if (pass_through_) {
    write_error_line(line);
    return;
  }
  text_.append(line);
  text_.append("\n");
}

ScopedTestOutput::ScopedTestOutput(TestOutput& output) : previous_(current_output) {
  current_output = &output;
}

ScopedTestOutput::~ScopedTestOutput() {
  current_output = previous_;
}

void write_line(std::string_view line) {
  if (current_output != nullptr) {
    current_output->write_line(line);
  } else {
    write_error_line(line);
  }
}

}  // namespace runner
