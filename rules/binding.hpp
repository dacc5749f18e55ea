// Binding records and the packer that builds a binding's host-side byte image.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result/result.hpp"
#include "rules/huge_pages.hpp"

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

namespace detail {

// Error texts are built out of line, so that the packing loop stays small.
[[nodiscard, gnu::cold, gnu::noinline]] inline Error non_f16_slice(const Binding& binding) {
  return Error("binding " + binding.name + " has a non-F16 slice");
}

}  // namespace detail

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
  std::uint64_t size_bits = 0;  // every size ORed together: bit 0 tells whether any is odd
  for (const RegionSlice& slice : binding.slices) {
    const std::uint64_t end = slice.file_offset + slice.size;  // unsigned: wraps, never UB
    if (end < slice.file_offset) {
      return std::unexpected(Error("binding " + binding.name +
                                   " has a slice that ends past the largest 64-bit offset"));
    }
    total = std::max(total, end);
    size_bits |= slice.size;
  }
  if (!std::in_range<std::size_t>(total)) {
    return std::unexpected(base::conversion_error<std::size_t>(total));
  }
  const auto length = static_cast<std::size_t>(total);

  std::vector<std::uint8_t> bytes;
  // A far-away empty slice can ask for an image no machine holds; that is a failed call, not a
  // crash, so the allocator's refusal is turned into an error value here.
  const auto too_large = [&] {
    return std::unexpected(Error("binding " + binding.name + " needs an image of " +
                                 std::to_string(total) + " bytes, more than can be allocated"));
  };
  if (length > bytes.max_size()) {
    return too_large();
  }
  try {
    if (length >= kHugePageMinimumBytes) {
      // Before the first touch: the zero-fill below then faults once per 2 MiB, not per 4 KiB.
      bytes.reserve(length);
      advise_huge_pages(bytes.data(), length);
    }
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return too_large();
  }

  // Plain locals and in_range tests rather than Result temporaries: the byte stores below may
  // alias anything, and would make the compiler reload such temporaries for every element.
  const std::span<const RegionSlice> slices = binding.slices;
  std::uint8_t* const image = bytes.data();
  // No slice is longer than the image and no position passes the slice count: when both bounds
  // fit, no conversion below can fail; when no size is odd, no slice is refused for its size. A
  // binding pays for the per-slice tests only when one of them might fail.
  const bool all_conversions_fit =
      std::in_range<std::uint32_t>(total / 2) && std::in_range<std::uint16_t>(slices.size() - 1);
  const bool all_sizes_even = size_bits % 2 == 0;
  const bool nothing_can_fail = all_conversions_fit && all_sizes_even;
  for (std::size_t position = 0; position < slices.size(); ++position) {
    const std::uint64_t size = slices[position].size;
    const std::uint64_t file_offset = slices[position].file_offset;
    if (!nothing_can_fail && size % 2 != 0) [[unlikely]] {
      return std::unexpected(detail::non_f16_slice(binding));
    }
    // An empty slice has no elements: it is never converted and never reaches `value`.
    if (!all_conversions_fit && size != 0) [[unlikely]] {
      if (!std::in_range<std::uint32_t>(size / 2)) {
        return std::unexpected(base::conversion_error<std::uint32_t>(size / 2));
      }
      if (!std::in_range<std::uint16_t>(position)) {
        return std::unexpected(base::conversion_error<std::uint16_t>(position));
      }
      // The slice ends at or before `total`, which fits the size type, so once its start is
      // known to fit, no element offset within it can overflow.
      if (!std::in_range<std::size_t>(file_offset)) {
        return std::unexpected(base::conversion_error<std::size_t>(file_offset));
      }
    }
    const auto elements = static_cast<std::uint32_t>(size / 2);
    const auto logical_tile = static_cast<std::uint16_t>(position);
    std::uint8_t* const out = image + static_cast<std::size_t>(file_offset);
    for (std::uint32_t linear = 0; linear < elements; ++linear) {
      Result<std::uint16_t> bits = value(logical_tile, linear, elements);
      if (!bits) [[unlikely]] {
        return std::unexpected(std::move(bits.error()));
      }
      out[2 * std::size_t{linear}] = static_cast<std::uint8_t>(*bits & 0xFFu);
      out[2 * std::size_t{linear} + 1] = static_cast<std::uint8_t>(*bits >> 8);
    }
  }
  return bytes;
}

}  // namespace rules
