// Binding records and the packer that builds a binding's host-side byte image.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace rules {

using base::Error;
using base::Result;

/// One piece of a binding's data, placed on one tile.
struct RegionSlice {
  std::uint32_t tile;          ///< physical tile that holds the slice
  std::uint32_t tile_address;  ///< address of the slice's first byte in that tile's memory
  std::uint64_t file_offset;   ///< offset of the slice's first byte in the host byte image
  std::uint64_t size;          ///< length of the slice in bytes
};

/// One named tensor of an application: an input, an output or a weight.
struct Binding {
  std::string name;
  std::string dtype;                 ///< element type name, such as "f16"
  std::vector<std::uint32_t> shape;  ///< the tensor's extents
  std::vector<RegionSlice> slices;   ///< in logical order: a slice's position is its logical tile
};

/// A callable that yields the 16-bit value of element `linear` of the slice at logical position
/// `logical_tile`, which holds `elements` elements.
template <class F>
concept BindingValueFunction = std::invocable<F&, std::uint16_t, std::uint32_t, std::uint32_t> &&
    std::convertible_to<std::invoke_result_t<F&, std::uint16_t, std::uint32_t, std::uint32_t>,
                        Result<std::uint16_t>>;

/// Builds the host byte image of a binding of 16-bit elements, laid out by the slices' byte
/// offsets and list order only (never by their tiles), each element low byte first.
///
/// `value` is called exactly once per element, slice after slice in list order and element after
/// element, never for an empty slice; where slices overlap, the later slice wins. The first
/// failure ends the call and discards the partial image.
template <BindingValueFunction ValueFn>
[[nodiscard]] Result<std::vector<std::uint8_t>> packed_binding(const Binding& binding,
                                                               ValueFn value) {
  if (binding.slices.empty()) {
    return std::unexpected(Error("binding has no slices"));
  }

  // Every slice's end must fit in 64 bits. Checking it here, once per slice, also proves that
  // every element offset below fits: an element lies before its slice's end.
  std::uint64_t total = 0;
  for (const RegionSlice& slice : binding.slices) {
    if (slice.size > std::numeric_limits<std::uint64_t>::max() - slice.file_offset) {
      return std::unexpected(Error("binding " + binding.name +
                                   " has a slice that ends past the largest 64-bit offset"));
    }
    total = std::max(total, slice.file_offset + slice.size);
  }
  Result<std::size_t> length = base::checked_narrow<std::size_t>(total);
  if (!length) {
    return std::unexpected(std::move(length.error()));
  }

  std::vector<std::uint8_t> bytes;
  // A far-away empty slice can ask for an image no machine holds; that is a failed call, not a
  // crash, so the allocator's refusal is turned into an error value here.
  const auto too_large = [&] {
    return std::unexpected(Error("binding " + binding.name + " needs an image of " +
                                 std::to_string(total) + " bytes, more than can be allocated"));
  };
  if (*length > bytes.max_size()) {
    return too_large();
  }
  try {
    bytes.resize(*length);
  } catch (const std::bad_alloc&) {
    return too_large();
  }

  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    const RegionSlice& slice = binding.slices[position];
    if (slice.size == 0) {
      continue;
    }
    if (slice.size % 2 != 0) {
      return std::unexpected(Error("binding " + binding.name + " has a non-F16 slice"));
    }
    Result<std::uint32_t> elements = base::checked_narrow<std::uint32_t>(slice.size / 2);
    if (!elements) {
      return std::unexpected(std::move(elements.error()));
    }
    Result<std::uint16_t> logical_tile = base::checked_narrow<std::uint16_t>(position);
    if (!logical_tile) {
      return std::unexpected(std::move(logical_tile.error()));
    }
    // The slice ends at or before `total`, which fits the size type, so once its start is known
    // to fit, no element offset within it can overflow.
    Result<std::size_t> first = base::checked_narrow<std::size_t>(slice.file_offset);
    if (!first) {
      return std::unexpected(std::move(first.error()));
    }
    for (std::uint32_t linear = 0; linear < *elements; ++linear) {
      Result<std::uint16_t> bits = value(*logical_tile, linear, *elements);
      if (!bits) {
        return std::unexpected(std::move(bits.error()));
      }
      const std::size_t offset = *first + 2 * std::size_t{linear};
      bytes[offset] = static_cast<std::uint8_t>(*bits & 0xFFu);
      bytes[offset + 1] = static_cast<std::uint8_t>(*bits >> 8);
    }
  }
  return bytes;
}

}  // namespace rules
