#include "runner/process/record.hpp"

#include <algorithm>
#include <utility>

namespace runner {
namespace {

/// Where each field stands in a record.
constexpr std::size_t kPassedAt = 0;
constexpr std::size_t kFailureAt = 1;
constexpr std::size_t kElapsedAt = 2;
constexpr std::size_t kSenderAt = 10;
constexpr std::size_t kCauseSizeAt = 14;
static_assert(kCauseSizeAt + 2 == kRecordHeader);

/// The most bytes of a cause that one record holds.
constexpr std::size_t kCauseRoom = kRecordLimit - kRecordHeader;
static_assert(kCauseRoom <= 0xffff, "a cause's length is two bytes");

/// Writes the `width` low bytes of `value` at `at`, least significant first.
void put(char* at, std::uint64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<char>(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
  }
}

/// Reads `width` bytes at `at`, least significant first.
std::uint64_t get(const char* at, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  }
  return value;
}

/// The kinds a test's process can say of its own failure; the others are the runner's to find.
constexpr bool sent_by_a_test(FailureKind kind) {
  return kind == FailureKind::none || kind == FailureKind::check || kind == FailureKind::leak;
}

}  // namespace

RecordBytes encode_record(const ChildRecord& record) noexcept {
  RecordBytes out;
  char* bytes = out.bytes_.data();
  bytes[kPassedAt] = record.passed ? 1 : 0;
  bytes[kFailureAt] = static_cast<char>(record.failure);
  put(bytes + kElapsedAt, static_cast<std::uint64_t>(record.elapsed.count()), 8);
  put(bytes + kSenderAt, static_cast<std::uint32_t>(record.sender), 4);
  const std::size_t cause = std::min(record.cause.size(), kCauseRoom);
  put(bytes + kCauseSizeAt, cause, 2);
  std::copy_n(record.cause.data(), cause, bytes + kRecordHeader);
  out.size_ = kRecordHeader + cause;
  return out;
}

std::optional<ChildRecord> decode_record(std::string_view bytes, pid_t sender) {
  // Each record is one write no larger than PIPE_BUF, which a pipe never splits or interleaves:
  // they follow one another whole.
  while (bytes.size() >= kRecordHeader) {
    const char passed = bytes[kPassedAt];
    const auto failure = static_cast<FailureKind>(static_cast<unsigned char>(bytes[kFailureAt]));
    const auto cause = static_cast<std::size_t>(get(bytes.data() + kCauseSizeAt, 2));
    // A passed test has no failure; a failed one has a kind that its process can say.
    const bool sound = (passed == 1 && failure == FailureKind::none) ||
                       (passed == 0 && failure != FailureKind::none && sent_by_a_test(failure));
    if (!sound || cause > kCauseRoom || bytes.size() < kRecordHeader + cause) {
      return std::nullopt;
    }
    const auto from = static_cast<std::int32_t>(get(bytes.data() + kSenderAt, 4));
    if (from == sender && sender > 0) {
      return ChildRecord{.passed = passed == 1,
                         .elapsed = std::chrono::nanoseconds(
                             static_cast<std::int64_t>(get(bytes.data() + kElapsedAt, 8))),
                         .sender = from,
                         .failure = failure,
                         .cause = std::string(bytes.substr(kRecordHeader, cause))};
    }
    bytes.remove_prefix(kRecordHeader + cause);
  }
  return std::nullopt;
}

void ResultBytes::append(std::string_view bytes) {
  const std::size_t room = kResultLimit - std::min(kResultLimit, kept_.size());
  kept_.append(bytes.substr(0, room));
  overflowed_ = overflowed_ || bytes.size() > room;
}

}  // namespace runner
