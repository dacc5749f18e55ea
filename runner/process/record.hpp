// The record a test's process sends the runner when its test is over, which both sides include:
// its bytes, how the runner finds the test's own among whatever else comes down the pipe, and the
// bound on what the runner keeps of that pipe.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/process/layer.hpp"

namespace runner {

/// What a child sends when its test is over: whether it passed, the nanoseconds it took, then the
/// pid of the process that sent it (a process that the test forked is not the test).
struct ChildRecord {
  static constexpr std::size_t kSize = 1 + sizeof(std::int64_t) + sizeof(std::int32_t);

  bool passed = false;
  std::chrono::nanoseconds elapsed{};
  pid_t sender = 0;
};

/// The bytes of `record`, as the test's process sends them.
[[nodiscard]] std::array<char, ChildRecord::kSize> encode_record(const ChildRecord& record);

/// The first whole record in `bytes` that `sender` sent, or none. Records from any other process
/// are passed over: only the test's own process reports its test.
[[nodiscard]] std::optional<ChildRecord> decode_record(std::string_view bytes, pid_t sender);

/// The most a result pipe is read into: a record is 13 bytes, and what else comes down the pipe is
/// written by a process other than the test's own. 4096 bytes, the most that one write to a pipe
/// delivers whole, is far more than any test's own record needs.
inline constexpr std::size_t kResultLimit = 4096;

/// What came down a test's result pipe, read in full and kept up to kResultLimit bytes.
class ResultBytes {
 public:
  void append(std::string_view bytes);

  /// The record that `sender` sent, once it is here whole.
  [[nodiscard]] std::optional<ChildRecord> record_of(pid_t sender) const {
    return decode_record(kept_, sender);
  }

  /// Whether more than kResultLimit bytes came (the rest was dropped): a pipe that carried more
  /// than any record is not to be trusted, whatever it holds.
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

 private:
  std::string kept_;
  bool overflowed_ = false;
};

}  // namespace runner
