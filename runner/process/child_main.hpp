// A test's own process: what it does from the fork to its exit, and the record it sends back.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runner/process/layer.hpp"
#include "runner/test_case.hpp"

namespace runner {

class SignalBlock;

/// What a child sends when its test is over: whether it passed, the nanoseconds it took, then the
/// pid of the process that sent it (a process that the test forked is not the test).
struct ChildRecord {
  static constexpr std::size_t kSize = 1 + sizeof(std::int64_t) + sizeof(std::int32_t);

  bool passed = false;
  std::chrono::nanoseconds elapsed{};
  pid_t sender = 0;
};

/// The bytes of `record`, as run_in_child() sends them.
[[nodiscard]] std::array<char, ChildRecord::kSize> encode_record(const ChildRecord& record);

/// The first whole record in `bytes` that `sender` sent, or none. Records from any other process
/// are passed over: only the test's own process reports its test.
[[nodiscard]] std::optional<ChildRecord> decode_record(std::string_view bytes, pid_t sender);

/// How long a test's child waits for the processes its test started to end before it counts
/// them as leaked.
inline constexpr std::chrono::milliseconds kLeftoverGrace{100};

/// The whole life of a test's child after the fork: runs the test, fails it for the processes it
/// left running (which are killed) and for a sanitizer's report, and sends the record to
/// `result_fd`. The runner's signals, blocked across the fork by `signals`, are released first.
/// Whatever escapes the test's side (an exception, bad_alloc) sends a failing record. Standard
/// output is unbuffered already (see run()), so that what a test prints before it crashes
/// reaches the runner. A process that the test forks and that leaves the test's body (returns, or
/// unwinds from a failed check) ends there, without a record. A test that calls exit() ends its
/// process with that status and runs none of the program's exit handlers or static destructors.
void run_in_child(const TestCase& test, const SignalBlock& signals, int result_fd);

}  // namespace runner
