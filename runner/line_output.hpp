// The lines a test writes through the runner: into the running test's output, or to standard
// error outside a test.
#pragma once

#include <string_view>

namespace runner {

/// Where the lines of the test running on a thread go; the runner's capture is one.
class LineSink {
 public:
  virtual void write_line(std::string_view line) = 0;

 protected:
  LineSink() = default;
  ~LineSink() = default;
  LineSink(const LineSink&) = default;
  LineSink& operator=(const LineSink&) = default;
};

/// Makes `sink` the destination of write_line() on this thread for the object's lifetime.
class ScopedLineSink {
 public:
  explicit ScopedLineSink(LineSink& sink);
  ~ScopedLineSink();
  ScopedLineSink(const ScopedLineSink&) = delete;
  ScopedLineSink& operator=(const ScopedLineSink&) = delete;

 private:
  LineSink* previous_;
};

/// Writes one line of the running test's output; outside a test it goes to standard error.
void write_line(std::string_view line);

/// Writes one whole line to standard error, never interleaved mid-line with another thread's.
/// Goes past stdio, so that it never waits for the lock of a `FILE` that a thread of the program
/// holds.
void write_error_line(std::string_view line);

/// In a process just forked from a program that may have other threads: write_error_line() takes
/// a lock of its own from now on, since the one it took before may have been copied into this
/// process held by a thread that does not exist here.
void renew_line_lock_in_child() noexcept;

}  // namespace runner
