/*
 * Keeps a test's lines in bounded text, or sends them straight to standard error.
 */
#include "runner/core/test_output.hpp"

namespace runner {

void TestOutput::write_line(std::string_view line) {
  if (pass_through_) {
    write_error_line(line);
    return;
  }
  text_.append(line);
  text_.append("\n");
}

}  // namespace runner
