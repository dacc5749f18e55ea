#include "runner/process/record.hpp"

#include <algorithm>
#include <cstring>

namespace runner {

std::array<char, ChildRecord::kSize> encode_record(const ChildRecord& record) {
  std::array<char, ChildRecord::kSize> bytes{};
  bytes[0] = record.passed ? 1 : 0;
  const std::int64_t nanoseconds = record.elapsed.count();
  std::memcpy(bytes.data() + 1, &nanoseconds, sizeof nanoseconds);
  const std::int32_t sender = record.sender;
  std::memcpy(bytes.data() + 1 + sizeof nanoseconds, &sender, sizeof sender);
  return bytes;
}

std::optional<ChildRecord> decode_record(std::string_view bytes, pid_t sender) {
  // Each record is one write, too small to be split or interleaved in a pipe: they follow one
  // another whole.
  for (; bytes.size() >= ChildRecord::kSize; bytes.remove_prefix(ChildRecord::kSize)) {
    std::int64_t nanoseconds = 0;
    std::int32_t from = 0;
    std::memcpy(&nanoseconds, bytes.data() + 1, sizeof nanoseconds);
    std::memcpy(&from, bytes.data() + 1 + sizeof nanoseconds, sizeof from);
    if ((bytes[0] == 0 || bytes[0] == 1) && from == sender && sender > 0) {
      return ChildRecord{.passed = bytes[0] == 1,
                         .elapsed = std::chrono::nanoseconds(nanoseconds),
                         .sender = from};
    }
  }
  return std::nullopt;
}

void ResultBytes::append(std::string_view bytes) {
  const std::size_t room = kResultLimit - std::min(kResultLimit, kept_.size());
  kept_.append(bytes.substr(0, room));
  overflowed_ = overflowed_ || bytes.size() > room;
}

}  // namespace runner
