// A seeded pseudo-random generator that yields the same sequence with every standard library.
#pragma once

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
/// library are not, so bounded draws are made here with Lemire's nearly divisionless method
/// ("Fast Random Integer Generation in an Interval", 2019): multiply a 64-bit draw by the range's
/// size and keep the high 64 bits, redrawing only when the low bits fall in the small biased
/// zone. Every value of the range is equally likely, and a draw almost always costs one engine
/// output and no division.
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
  __extension__ using Wide = unsigned __int128;  // the 128-bit product the method needs

  std::uint64_t draw_up_to(std::uint64_t span) {
    if (span == std::numeric_limits<std::uint64_t>::max()) {
      return engine_();
    }
    const std::uint64_t size = span + 1;
    Wide product = Wide{engine_()} * size;
    auto low = static_cast<std::uint64_t>(product);
    if (low < size) {
      const std::uint64_t threshold = (0 - size) % size;
      while (low < threshold) {
        product = Wide{engine_()} * size;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<std::uint64_t>(product >> 64);
  }

  std::mt19937_64 engine_;
};

}  // namespace base
