// Binding records and the packer that builds a binding's host-side byte image.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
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

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the image's byte order is written for little- or big-endian hosts");

/// Stores `bits` at `out`, low byte first on any host. One 16-bit store rather than two byte
/// stores: g++ vectorises it without shuffling bytes, which makes a large image's value loop
/// markedly cheaper (see docs/measurements.md#in-one-pass).
inline void store_low_byte_first(std::uint8_t* out, std::uint16_t bits) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    bits = std::byteswap(bits);
  }
  std::memcpy(out, &bits, sizeof bits);
}

/// Whether each slice with bytes starts at or after the end of the one with bytes before it, so
/// that an image can be written once, front to back. Every slice's end must fit in 64 bits.
[[nodiscard]] inline bool in_offset_order(std::span<const RegionSlice> slices) noexcept {
  std::uint64_t written_end = 0;
  for (const RegionSlice& slice : slices) {
    if (slice.size != 0) {
      if (slice.file_offset < written_end) {
        return false;
      }
      written_end = slice.file_offset + slice.size;
    }
  }
  return true;
}

/// The bytes gathered at a time on the one-pass path: they stay in the first-level cache between
/// the value loop that writes them and their copy into the image.
inline constexpr std::size_t kOnePassChunkBytes = 8192;

}  // namespace detail

/// Builds the host byte image of a binding of 16-bit elements, laid out by the slices' byte
/// offsets and list order only (never by their tiles), each element low byte first.
///
/// `value` is called exactly once per element, slice after slice in list order and element after
/// element, never for an empty slice; where slices overlap, the later slice wins. The first
/// failure ends the call and discards the partial image.
///
/// A large image whose slices lie in offset order is written once, front to back; any other is
/// zeroed first and each slice written over it.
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
  // A large image comes fresh from the kernel, and zeroing it first would write all its memory
  // twice. A small one comes from the allocator's heap, where zeroing it costs less than the
  // one-pass path's work per slice (measured with many 2-byte slices).
  const bool one_pass = length >= kHugePageMinimumBytes && detail::in_offset_order(binding.slices);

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
      // All the memory at once, advised before the first touch: it then faults once per 2 MiB,
      // not per 4 KiB, and the one-pass path below grows the image within it, never reallocating.
      bytes.reserve(length);
      advise_huge_pages(bytes.data(), length);
    }
    if (!one_pass) {
      // Slices out of order or overlapping: zero the whole image, then write each slice over it.
      bytes.resize(length);
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  }

  // Plain locals and in_range tests rather than Result temporaries: the byte stores below may
  // alias anything, and would make the compiler reload such temporaries for every element.
  const std::span<const RegionSlice> slices = binding.slices;
  // No slice is longer than the image and no position passes the slice count: when both bounds
  // fit, no conversion below can fail; when no size is odd, no slice is refused for its size. A
  // binding pays for the per-slice tests only when one of them might fail.
  const bool all_conversions_fit =
      std::in_range<std::uint32_t>(total / 2) && std::in_range<std::uint16_t>(slices.size() - 1);
  const bool all_sizes_even = size_bits % 2 == 0;
  const bool nothing_can_fail = all_conversions_fit && all_sizes_even;
  // The tests a slice must pass before its first element is read, in this order; a binding pays
  // for them only when one of them might fail.
  const auto refusal = [&](std::size_t position) -> std::optional<Error> {
    const std::uint64_t size = slices[position].size;
    if (!all_sizes_even && size % 2 != 0) {
      return detail::non_f16_slice(binding);
    }
    // An empty slice has no elements: it is never converted and never reaches `value`.
    if (!all_conversions_fit && size != 0) {
      if (!std::in_range<std::uint32_t>(size / 2)) {
        return base::conversion_error<std::uint32_t>(size / 2);
      }
      if (!std::in_range<std::uint16_t>(position)) {
        return base::conversion_error<std::uint16_t>(position);
      }
      // The slice ends at or before `total`, which fits the size type, so once its start is
      // known to fit, no element offset within it can overflow.
      if (!std::in_range<std::size_t>(slices[position].file_offset)) {
        return base::conversion_error<std::size_t>(slices[position].file_offset);
      }
    }
    return std::nullopt;
  };

  if (!one_pass) {
    // Slices out of order, overlapping, or a small image: each slice written over the zeroes.
    for (std::size_t position = 0; position < slices.size(); ++position) {
      if (!nothing_can_fail) [[unlikely]] {
        if (std::optional<Error> refused = refusal(position)) {
          return std::unexpected(std::move(*refused));
        }
      }
      const auto elements = static_cast<std::uint32_t>(slices[position].size / 2);
      const auto logical_tile = static_cast<std::uint16_t>(position);
      std::uint8_t* const out =
          bytes.data() + static_cast<std::size_t>(slices[position].file_offset);
      for (std::uint32_t linear = 0; linear < elements; ++linear) {
        Result<std::uint16_t> bits = value(logical_tile, linear, elements);
        if (!bits) [[unlikely]] {
          return std::unexpected(std::move(bits.error()));
        }
        detail::store_low_byte_first(out + 2 * std::size_t{linear}, *bits);
      }
    }
    return bytes;
  }

  // The one-pass path: the image's bytes, gaps and elements alike, are gathered here in order and
  // appended to the image a chunk at a time, so that each byte of the image is written once.
  std::array<std::uint8_t, detail::kOnePassChunkBytes> chunk{};
  std::size_t gathered = 0;
  // Within the reserved capacity: no call below allocates or throws.
  const auto append_chunk = [&] {
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + gathered);
    gathered = 0;
  };
  for (std::size_t position = 0; position < slices.size(); ++position) {
    if (!nothing_can_fail) [[unlikely]] {
      if (std::optional<Error> refused = refusal(position)) {
        return std::unexpected(std::move(*refused));
      }
    }
    const auto elements = static_cast<std::uint32_t>(slices[position].size / 2);
    const auto logical_tile = static_cast<std::uint16_t>(position);
    if (elements == 0) {
      continue;  // its offset counts only toward the image's length
    }
    const auto start = static_cast<std::size_t>(slices[position].file_offset);
    if (const std::size_t gap = start - (bytes.size() + gathered); gap != 0) {
      if (gap <= chunk.size() - gathered) {
        std::fill_n(chunk.data() + gathered, gap, std::uint8_t{0});
        gathered += gap;
      } else {
        append_chunk();
        bytes.resize(start);  // zeroes the gap
      }
    }
    for (std::uint32_t linear = 0; linear < elements;) {
      if (chunk.size() - gathered < 2) {
        append_chunk();
      }
      const auto count = static_cast<std::uint32_t>(
          std::min<std::size_t>(elements - linear, (chunk.size() - gathered) / 2));
      std::uint8_t* const out = chunk.data() + gathered;
      for (std::uint32_t i = 0; i < count; ++i) {
        Result<std::uint16_t> bits = value(logical_tile, linear + i, elements);
        if (!bits) [[unlikely]] {
          return std::unexpected(std::move(bits.error()));
        }
        detail::store_low_byte_first(out + 2 * std::size_t{i}, *bits);
      }
      gathered += 2 * std::size_t{count};
      linear += count;
    }
  }
  append_chunk();
  bytes.resize(length);  // zeroes what lies after the last slice's bytes, if anything
  return bytes;
}

}  // namespace rules
