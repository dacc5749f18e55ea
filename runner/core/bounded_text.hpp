// A test's captured output with a bound: its first and last part are kept, the middle is counted.
#pragma once

#include "runner/core/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

/// Keeps the first `head` and the last `tail` bytes appended to it and counts the bytes between,
/// so that a test which floods its output costs the runner a fixed amount of memory.
class BoundedText {
 public:
  static constexpr std::size_t kHeadBytes = std::size_t{512} * 1024;
  static constexpr std::size_t kTailBytes = std::size_t{512} * 1024;

  explicit BoundedText(std::size_t head = kHeadBytes, std::size_t tail = kTailBytes) noexcept
      : head_limit_(head), tail_limit_(tail) {}

  void append(std::string_view bytes);

  /// Hands over the head, then, where bytes were dropped, a line saying how many, then the tail.
  [[nodiscard]] std::string take();

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::string tail_;            ///< a ring once it holds tail_limit_ bytes
  std::size_t tail_start_ = 0;  ///< where the ring's oldest byte is
  std::uint64_t left_out_ = 0;
};

/// The line that stands for `count` bytes left out of a test's output.
[[nodiscard]] std::string left_out_line(std::uint64_t count);

}  // namespace runner
