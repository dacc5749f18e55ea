// Fuzzes the binding packer against a plain reference model: any binding whose image fits the
// memory cap, or that is refused before any image is allocated, must give the same image, or the
// same error, and the same calls of the value function.
//
// Input, little-endian throughout:
//   2 bytes   the call of the value function that fails (0: none); call kCallBudget fails in
//             any case, so that no input runs for long
//   then each slice, until the bytes run out:
//   1 byte    its form F: bit 0 set, an 8-byte file offset, else 2 bytes; bit 1 set, an 8-byte
//             size, else 2 bytes; bit 2 set, the slice is repeated by a 3-byte count (so that
//             more than 65,536 slices fit a short input), else once; the tile is F >> 3
//   ...       the file offset, the size, the count, as F says; a field cut short reads as zero
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "checks/reference_packer.hpp"
#include "result/result.hpp"
#include "rules/binding.hpp"

namespace {

using base::Error;
using base::Result;
using rules::Binding;
using rules::RegionSlice;

/// The largest image packed; a binding that needs more, yet is not refused before the packer
/// allocates, is left out.
constexpr std::uint64_t kImageCap = std::uint64_t{1} << 16;
/// More slices than a 16-bit logical tile can number, and a margin.
constexpr std::uint64_t kSliceCap = 70'000;
constexpr std::uint32_t kCallBudget = std::uint32_t{1} << 14;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void diverged(const std::string& what) {
  std::fprintf(stderr, "fuzz_packer: the packer and the model differ: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return position_ == size_; }
  /// The next `bytes` bytes as a little-endian number; past the end they read as zero.
  std::uint64_t take(std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      if (position_ < size_) {
        value |= std::uint64_t{data_[position_++]} << (8 * i);
      }
    }
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

/// The value function of both: it answers from its arguments and its call count, fails at call
/// `fail_at`, and folds every call into a checksum so that the two call sequences can be compared.
struct ValueFunction {
  std::uint32_t fail_at;
  std::uint32_t calls = 0;
  std::uint64_t checksum = 0;

  Result<std::uint16_t> operator()(std::uint16_t tile, std::uint32_t linear,
                                   std::uint32_t elements) {
    ++calls;
    checksum = checksum * 0x100000001B3u ^
               (std::uint64_t{tile} << 48 ^ std::uint64_t{linear} << 16 ^ elements);
    if (calls == fail_at) {
      return std::unexpected(Error("the value function refused call " + std::to_string(calls)));
    }
    return static_cast<std::uint16_t>(calls * 40503u ^ tile * 31u ^ linear);
  }
};

/// Whether packing `binding` stays within the memory cap: its image fits the cap, or it is
/// refused before an image is allocated.
bool within_cap(const Binding& binding) {
  std::uint64_t total = 0;
  for (const RegionSlice& slice : binding.slices) {
    if (slice.size > kMax64 - slice.file_offset) {
      return true;
    }
    total = std::max(total, slice.file_offset + slice.size);
  }
  return total <= kImageCap || total > std::uint64_t{std::numeric_limits<std::ptrdiff_t>::max()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const auto fail_at = static_cast<std::uint32_t>(input.take(2));
  Binding binding{.name = "fuzzed", .dtype = "f16", .shape = {}, .slices = {}};
  while (!input.empty() && binding.slices.size() < kSliceCap) {
    const auto form = static_cast<std::uint32_t>(input.take(1));
    const std::uint64_t file_offset = input.take((form & 1u) != 0 ? 8 : 2);
    const std::uint64_t slice_size = input.take((form & 2u) != 0 ? 8 : 2);
    const std::uint64_t count = (form & 4u) != 0 ? input.take(3) : 1;
    const RegionSlice slice{.tile = form >> 3,
                            .tile_address = static_cast<std::uint32_t>(file_offset),
                            .file_offset = file_offset,
                            .size = slice_size};
    binding.slices.resize(std::min(binding.slices.size() + count, kSliceCap), slice);
  }
  if (!within_cap(binding)) {
    return -1;  // not added to the corpus
  }

  ValueFunction packer_value{.fail_at =
                                 fail_at == 0 ? kCallBudget : std::min(fail_at, kCallBudget)};
  ValueFunction model_value = packer_value;
  const Result<std::vector<std::uint8_t>> packed = rules::packed_binding(
      binding, [&](std::uint16_t tile, std::uint32_t linear, std::uint32_t elements) {
        return packer_value(tile, linear, elements);
      });
  const Result<std::vector<std::uint8_t>> expected = checks::reference_pack(binding, model_value);

  if (packed.has_value() != expected.has_value()) {
    diverged(
        packed
            ? "the packer packed what the model refuses: " + std::string(expected.error().message())
            : "the packer refused what the model packs: " + std::string(packed.error().message()));
  }
  if (!packed && packed.error().message() != expected.error().message()) {
    diverged("the packer says \"" + std::string(packed.error().message()) + "\", the model \"" +
             std::string(expected.error().message()) + "\"");
  }
  if (packed && *packed != *expected) {
    diverged("the images differ");
  }
  if (packer_value.calls != model_value.calls || packer_value.checksum != model_value.checksum) {
    diverged("the value function was called " + std::to_string(packer_value.calls) +
             " times by the packer and " + std::to_string(model_value.calls) +
             " times by the model, or with other arguments");
  }
  return 0;
}
