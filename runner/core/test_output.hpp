// Per-test output: what a running test writes through the runner, kept or passed straight on.
#pragma once

#include <string>
#include <string_view>

#include "runner/core/bounded_text.hpp"
#include "runner/core/layer.hpp"
#include "runner/line_output.hpp"

namespace runner {

/// Collects the lines one test writes (within the bound of a captured output), or sends each
/// whole line straight to standard error; made current with a ScopedLineSink.
class TestOutput final : public LineSink {
 public:
  explicit TestOutput(bool pass_through) : pass_through_(pass_through) {}

  /// Appends `line` and a line break; a pass-through output writes it to standard error at once,
  /// never interleaved mid-line with another thread's lines.
  void write_line(std::string_view line) override;

  /// Hands over what was kept (nothing for a pass-through output).
  [[nodiscard]] std::string take_text() { return text_.take(); }

 private:
  bool pass_through_;
  BoundedText text_;
};

}  // namespace runner
