// The record a test's process sends the runner when its test is over, which both sides include:
// its bytes, how the runner finds the test's own among whatever else comes down the pipe, and the
// bound on what the runner keeps of that pipe.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <climits>  // PIPE_BUF
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/core/reporter.hpp"
#include "runner/process/layer.hpp"

namespace runner {

/// What a child sends when its test is over: whether it passed, the nanoseconds it took, the pid
/// of the process that sent it (a process that the test forked is not the test), and for a failed
/// test the kind and the line of its failure, taken where the failure happened.
struct ChildRecord {
  bool passed = false;
  std::chrono::nanoseconds elapsed{};
  pid_t sender = 0;
  FailureKind failure = FailureKind::none;  ///< check or leak for a failed test, else none
  std::string cause = {};                   ///< for a failed test, the line that says why
};

/// The bytes of a record before its cause: whether it passed, its kind of failure, its time, its
/// sender and the length of its cause.
inline constexpr std::size_t kRecordHeader = 1 + 1 + 8 + 4 + 2;

/// The most bytes of one record: its header and a cause as a report carries it. One write to a
/// pipe of at most PIPE_BUF bytes arrives whole, never split or interleaved with another's.
inline constexpr std::size_t kRecordLimit = kRecordHeader + kCauseLimit;
static_assert(kRecordLimit <= PIPE_BUF, "a record must reach the runner in one piece");

/// A record's bytes, as the test's process writes them in one write; made without allocating.
class RecordBytes {
 public:
  [[nodiscard]] const char* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }

 private:
  friend RecordBytes encode_record(const ChildRecord& record) noexcept;

  std::array<char, kRecordLimit> bytes_{};
  std::size_t size_ = 0;
};

/// The bytes of `record`, as the test's process sends them; a cause longer than a record holds is
/// cut to what it holds.
[[nodiscard]] RecordBytes encode_record(const ChildRecord& record) noexcept;

/// The first whole record in `bytes` that `sender` sent, or none. Records from any other process
/// are passed over: only the test's own process reports its test. A record cut short, or bytes
/// that are no record, end the search: what follows them cannot be told apart.
[[nodiscard]] std::optional<ChildRecord> decode_record(std::string_view bytes, pid_t sender);

/// The most a result pipe is read into: a record is at most kRecordLimit bytes, and what else comes
/// down the pipe is written by a process other than the test's own. 4096 bytes, the most that one
/// write to a pipe delivers whole on Linux, leave room for the test's own record after others.
inline constexpr std::size_t kResultLimit = 4096;
static_assert(kRecordLimit < kResultLimit);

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
