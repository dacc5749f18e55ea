// The body of each of the 1,000 trivial tests that bench/many_tests runs through the runner and
// bench/no_runner_floor runs without it.
#pragma once

#include <cstdint>
#include <vector>

#include "result/result.hpp"
#include "rules/binding.hpp"
#include "runner/check.hpp"

namespace scale {

inline constexpr std::uint32_t kSlices = 64;
inline constexpr std::uint64_t kSliceBytes = 32;

/// Packs a binding of 64 slices of 32 bytes and checks the image's size.
inline base::Result<void> packs_a_binding() {
  rules::Binding binding{.name = "scale", .dtype = "f16", .shape = {kSlices * 16}, .slices = {}};
  for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
    binding.slices.push_back(rules::RegionSlice{.tile = kSlices - 1 - slice,
                                                .tile_address = 0,
                                                .file_offset = slice * kSliceBytes,
                                                .size = kSliceBytes});
  }
  const base::Result<std::vector<std::uint8_t>> image = rules::packed_binding(
      binding, [](std::uint16_t, std::uint32_t, std::uint32_t) -> base::Result<std::uint16_t> {
        return std::uint16_t{7};
      });
  if (!image) {
    return std::unexpected(image.error());
  }
  runner::check(image->size() == kSlices * kSliceBytes, "the image has the wrong size");
  return {};
}

}  // namespace scale
