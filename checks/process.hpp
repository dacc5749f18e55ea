// Running a program to completion and collecting its exit status and output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace checks {

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

/// Runs `argv` (the program's path first) with `input` on its standard input.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        std::string_view input = {});

}  // namespace checks
