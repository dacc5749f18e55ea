// Per-test output: what a running test writes through the runner, kept or passed straight on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "runner/bounded_text.hpp"

namespace runner {

/// Collects the lines one test writes (within the bound of a captured output), or sends each
/// whole line straight to standard error.
class TestOutput {
 public:
  explicit TestOutput(bool pass_through) : pass_through_(pass_through) {}

  /// Appends `line` and a line break; a pass-through output writes it to standard error at once,
  /// never interleaved mid-line with another thread's lines.
  void write_line(std::string_view line);

  /// Hands over what was kept (nothing for a pass-through output).
  [[nodiscard]] std::string take_text() { return text_.take(); }

 private:
  bool pass_through_;
  BoundedText text_;
};

/// Makes `output` the destination of write_line() on this thread for the object's lifetime.
class ScopedTestOutput {
 public:
  explicit ScopedTestOutput(TestOutput& output);
  ~ScopedTestOutput();
  ScopedTestOutput(const ScopedTestOutput&) = delete;
  ScopedTestOutput& operator=(const ScopedTestOutput&) = delete;

 private:
  TestOutput* previous_;
};

/// Writes one line of the running test's output; outside a test it goes to standard error.
void write_line(std::string_view line);

/// Writes one whole line to standard error, never interleaved mid-line with another thread's.
void write_error_line(std::string_view line);

}  // namespace runner
