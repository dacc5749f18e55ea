// The randomized test that a binding's packed image follows its logical slice order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "random/seeded_random.hpp"
#include "result/result.hpp"
#include "rules/binding.hpp"
#include "runner/check.hpp"

namespace tests {

/// Packs seeded bindings whose slices lie in logical order in the image but on tiles in shuffled
/// order, and requires the image to read 0, 1, 2, ... from the start.
[[nodiscard]] base::Result<void> randomized_binding_values_follow_logical_slice_order();

/// The test's body against any packer with the signature of rules::packed_binding, so that the
/// project's own tests can show a faulty packer failing it.
template <class Packer>
[[nodiscard]] base::Result<void> check_binding_values_follow_logical_slice_order(
    Packer packed_binding) {
  constexpr std::uint64_t kSeed = 0x6C6F676963616C5F;  // "logical_"
  constexpr int kIterations = 256;
  constexpr std::size_t kMaxSlices = 128;
  constexpr std::uint32_t kTileAddress = 0x100000;

  base::SeededRandom random(kSeed);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::size_t count = random.uniform_size(1, kMaxSlices);
    // count and every position are at most 128, so the narrowing casts below cannot cut bits.
    std::vector<std::uint32_t> physical(count);
    std::iota(physical.begin(), physical.end(), std::uint32_t{0});
    random.shuffle(std::span(physical));

    rules::Binding binding{.name = "mapped",
                           .dtype = "f16",
                           .shape = {static_cast<std::uint32_t>(count)},
                           .slices = {}};
    binding.slices.reserve(count);
    for (std::size_t logical = 0; logical < count; ++logical) {
      binding.slices.push_back(rules::RegionSlice{.tile = physical[logical],
                                                  .tile_address = kTileAddress,
                                                  .file_offset = 2 * std::uint64_t{logical},
                                                  .size = 2});
    }

    const auto tile_number = [](std::uint16_t logical_tile, std::uint32_t,
                                std::uint32_t) -> base::Result<std::uint16_t> {
      return logical_tile;
    };
    base::Result<std::vector<std::uint8_t>> bytes = packed_binding(binding, tile_number);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }

    // A correct packer makes exactly one 16-bit element per slice; a shorter image would leave
    // elements unread.
    if (bytes->size() != 2 * count) {
      runner::fail("the image of " + std::to_string(count) + " slices is " +
                   std::to_string(bytes->size()) + " bytes long, expected " +
                   std::to_string(2 * count));
    }
    for (std::size_t logical = 0; logical < count; ++logical) {
      const auto read =
          static_cast<std::uint16_t>((*bytes)[2 * logical] | ((*bytes)[2 * logical + 1] << 8));
      const auto expected = static_cast<std::uint16_t>(logical);
      if (read != expected) {
        runner::fail("read " + std::to_string(read) + " from the image, expected " +
                     std::to_string(expected));
      }
    }
  }
  return {};
}

}  // namespace tests
