// A seeded pseudo-random generator that yields the same sequence with every standard library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>

namespace base {

/// Uniform draws and shuffles from a 64-bit seed.
///
/// std::mt19937_64 is specified to the bit by the standard; the distributions of the standard
/// library are not, so bounded draws are made here with bitmask rejection: mask the engine's
/// output down to the smallest power of two that covers the span and redraw when the masked
/// value lies past it. Every value of the range is equally likely, and a draw needs fewer than
/// two engine outputs on average.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}

  /// A uniform value from `low` to `high`, both included; `low` must not exceed `high`.
  [[nodiscard]] std::uint32_t uniform_u32(std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint32_t>(low + draw_up_to(high - low));
  }

  /// A uniform value from `low` to `high`, both included; `low` must not exceed `high`.
  [[nodiscard]] std::size_t uniform_size(std::size_t low, std::size_t high) {
    return static_cast<std::size_t>(low + draw_up_to(high - low));
  }

  /// Shuffles `items` in place (Fisher-Yates), so that every order is possible.
  template <class T, std::size_t Extent>
  void shuffle(std::span<T, Extent> items) {
    for (std::size_t last = items.size(); last > 1; --last) {
      std::size_t pick = uniform_size(0, last - 1);
      std::swap(items[pick], items[last - 1]);
    }
  }

 private:
  std::uint64_t draw_up_to(std::uint64_t span) {
    if (span == 0) {
      return 0;
    }
    const std::uint64_t mask = std::numeric_limits<std::uint64_t>::max() >> std::countl_zero(span);
    for (;;) {
      const std::uint64_t candidate = engine_() & mask;
      if (candidate <= span) {
        return candidate;
      }
    }
  }

  std::mt19937_64 engine_;
};

}  // namespace base
