// The reference model of the binding packer: what packing means, step by step, written for
// clarity rather than speed; the differential check and the packer's fuzz target hold the packer
// to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "result/result.hpp"
#include "rules/binding.hpp"

namespace checks {

/// The image of `binding`, each element's bits asked of `value` (logical tile, element, elements
/// of the slice) in slice order, or the error that the packer must give.
template <class ValueFunction>
[[nodiscard]] base::Result<std::vector<std::uint8_t>> reference_pack(const rules::Binding& binding,
                                                                     ValueFunction& value) {
  const auto refused = [](std::string message) -> base::Result<std::vector<std::uint8_t>> {
    return std::unexpected(base::Error(std::move(message)));
  };
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  if (binding.slices.empty()) {
    return refused("binding has no slices");
  }
  std::uint64_t total = 0;
  for (const rules::RegionSlice& slice : binding.slices) {
    if (slice.file_offset > kMax64 - slice.size) {
      return refused("binding " + binding.name +
                     " has a slice that ends past the largest 64-bit offset");
    }
    if (slice.file_offset + slice.size > total) {
      total = slice.file_offset + slice.size;
    }
  }
  // The largest image a std::vector<std::uint8_t> may hold.
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return refused("binding " + binding.name + " needs an image of " + std::to_string(total) +
                   " bytes, more than can be allocated");
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(total), 0);
  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    const rules::RegionSlice& slice = binding.slices[position];
    if (slice.size == 0) {
      continue;
    }
    if (slice.size % 2 == 1) {
      return refused("binding " + binding.name + " has a non-F16 slice");
    }
    if (slice.size / 2 > 0xFFFFFFFF) {
      return refused("integer conversion failed: " + std::to_string(slice.size / 2) +
                     " does not fit in std::uint32_t");
    }
    if (position > 0xFFFF) {
      return refused("integer conversion failed: " + std::to_string(position) +
                     " does not fit in std::uint16_t");
    }
    const auto elements = static_cast<std::uint32_t>(slice.size / 2);
    for (std::uint32_t linear = 0; linear < elements; ++linear) {
      const base::Result<std::uint16_t> bits =
          value(static_cast<std::uint16_t>(position), linear, elements);
      if (!bits) {
        return std::unexpected(bits.error());
      }
      const auto offset = static_cast<std::size_t>(slice.file_offset + 2 * std::uint64_t{linear});
      image[offset] = static_cast<std::uint8_t>(*bits % 256);
      image[offset + 1] = static_cast<std::uint8_t>(*bits / 256);
    }
  }
  return image;
}

}  // namespace checks
