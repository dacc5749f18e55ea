// A test's own process: what it does from the fork to its exit, and the record it sends back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runner/process/layer.hpp"
#include "runner/test_case.hpp"

namespace runner {

class SignalBlock;

/// What a child sends when its test is over: whether it passed, then the nanoseconds it took.
struct ChildRecord {
  static constexpr std::size_t kSize = 1 + sizeof(std::int64_t);

  bool passed = false;
  std::chrono::nanoseconds elapsed{};
};

/// The record in `bytes`, or none when they are not a whole record.
[[nodiscard]] std::optional<ChildRecord> decode_record(std::string_view bytes);

/// How long a test's child waits for the processes its test started to end before it counts
/// them as leaked.
inline constexpr std::chrono::milliseconds kLeftoverGrace{100};

/// The whole life of a test's child after the fork: runs the test, fails it for the processes it
/// left running (which are killed) and for a sanitizer's report, and sends the record to
/// `result_fd`. The runner's signals, blocked across the fork by `signals`, are released first.
/// Whatever escapes the test's side (an exception, bad_alloc) sends a failing record. Standard
/// output is unbuffered already (see run()), so that what a test prints before it crashes
/// reaches the runner.
void run_in_child(const TestCase& test, const SignalBlock& signals, int result_fd);

}  // namespace runner
