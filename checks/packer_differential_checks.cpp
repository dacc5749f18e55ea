// A differential test of the binding packer: a plain reference model and the packer must agree on
// the image or the error, and on every call of the value function, for many seeded bindings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "checks/reference_packer.hpp"
#include "checks/value_call.hpp"
#include "random/seeded_random.hpp"
#include "result/result.hpp"
#include "rules/binding.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using base::Result;
using rules::Binding;
using rules::RegionSlice;

constexpr std::uint64_t kSeed = 0x6469666665726E74;  // "differnt"
constexpr int kBindings = 100'000;
constexpr int kHugeBindings = 12;
constexpr int kLargeBindings = 6;  // images past the size where the packer asks for huge pages
constexpr int kOrderedBindings = 24;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using Call = ValueCall;

/// Its values depend on how often it was called, so that a call made out of order shows.
constexpr std::uint16_t value_by_call(std::uint16_t logical_tile, std::uint32_t linear,
                                      std::uint32_t call) {
  return static_cast<std::uint16_t>(call * 40503u + logical_tile * 31u + linear);
}
using ValueFunction = RecordingValues<value_by_call>;

/// A seeded binding: gaps, overlaps, empty and odd slices anywhere, odd offsets, sometimes no
/// slices at all, and now and then a slice at the 64-bit edge.
Binding random_binding(base::SeededRandom& random) {
  Binding binding{.name = "w", .dtype = "f16", .shape = {}, .slices = {}};
  const std::uint32_t kind = random.uniform_u32(0, 99);
  const std::size_t count = kind < 3    ? 0
                            : kind < 90 ? random.uniform_size(1, 8)
                                        : random.uniform_size(9, 40);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t size_kind = random.uniform_u32(0, 9);
    const std::uint64_t size = size_kind < 2   ? 0
                               : size_kind < 3 ? 2 * std::uint64_t{random.uniform_u32(0, 7)} + 1
                                               : 2 * std::uint64_t{random.uniform_u32(1, 8)};
    binding.slices.push_back(RegionSlice{.tile = random.uniform_u32(0, 0xFFFFFFFF),
                                         .tile_address = random.uniform_u32(0, 0xFFFFFFFF),
                                         .file_offset = random.uniform_u32(0, 48),
                                         .size = size});
  }
  if (count > 0 && random.uniform_u32(0, 99) == 0) {
    RegionSlice& edge = binding.slices[random.uniform_size(0, count - 1)];
    if (random.uniform_u32(0, 1) == 0) {
      edge.file_offset = kMax64 - random.uniform_u32(0, 3);  // ends at or past the limit
      edge.size = random.uniform_u32(0, 4);
    } else {
      edge.file_offset = (std::uint64_t{1} << 63) + random.uniform_u32(0, 9);  // far away
      edge.size = 0;
    }
  }
  binding.shape = {static_cast<std::uint32_t>(count)};
  return binding;
}

/// More slices than a 16-bit logical tile can number: mostly empty, with random slices of every
/// kind on both sides of the last position that fits.
Binding huge_binding(base::SeededRandom& random) {
  Binding binding{.name = "huge", .dtype = "f16", .shape = {}, .slices = {}};
  const std::size_t count = 65'536 + random.uniform_size(1, 4);
  binding.slices.assign(count,
                        RegionSlice{.tile = 0, .tile_address = 0, .file_offset = 0, .size = 0});
  for (std::size_t position = 65'532; position < count; ++position) {
    binding.slices[position].file_offset = random.uniform_u32(0, 16);
    binding.slices[position].size = random.uniform_u32(0, 1) == 0 ? 0 : random.uniform_u32(1, 6);
  }
  return binding;
}

/// A binding whose image is a few MiB past rules::kHugePageMinimumBytes, mostly zero: a handful of
/// slices of up to 64 KiB spread over it, and an empty slice that sets its length (odd or even).
Binding large_binding(base::SeededRandom& random) {
  const std::uint64_t length =
      rules::kHugePageMinimumBytes + random.uniform_size(0, std::size_t{5} << 20);
  Binding binding{.name = "large", .dtype = "f16", .shape = {}, .slices = {}};
  const std::size_t count = random.uniform_size(1, 6);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t size = 2 * std::uint64_t{random.uniform_u32(0, 32 * 1024)};
    binding.slices.push_back(RegionSlice{.tile = random.uniform_u32(0, 1023),
                                         .tile_address = 0,
                                         .file_offset = random.uniform_size(0, length - size),
                                         .size = size});
  }
  binding.slices.insert(
      binding.slices.begin() + static_cast<std::ptrdiff_t>(random.uniform_size(0, count)),
      RegionSlice{.tile = 0, .tile_address = 0, .file_offset = length, .size = 0});
  return binding;
}

/// Slices one after another by offset, as the packer writes a large image in one pass: up to
/// 20,000 elements each (more than the bytes it gathers at a time), gaps of 0 to 9 bytes or now
/// and then up to 1 MiB, odd offsets, empty slices anywhere (even before the offset of the slice
/// before). Mostly an empty slice at a random position in the list makes the image just large
/// enough for that path, or longer than the slices' bytes; in about one binding of four a slice
/// lies inside the one before, which the packer cannot write in one pass.
Binding ordered_binding(base::SeededRandom& random) {
  Binding binding{.name = "ordered", .dtype = "f16", .shape = {}, .slices = {}};
  const std::size_t count = random.uniform_size(1, 8);
  const std::size_t overlapping = random.uniform_u32(0, 3) == 0 ? random.uniform_size(1, count) : 0;
  std::uint64_t start = 0;  // of the last slice with elements
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (random.uniform_u32(0, 4) == 0) {
      binding.slices.push_back(RegionSlice{
          .tile = 0, .tile_address = 0, .file_offset = random.uniform_u32(0, 40'000), .size = 0});
    }
    std::uint64_t size = 2 * std::uint64_t{random.uniform_u32(1, 20'000)};
    const std::uint64_t gap =
        random.uniform_u32(0, 5) == 0 ? random.uniform_u32(0, 1 << 20) : random.uniform_u32(0, 9);
    std::uint64_t offset = end + gap;
    if (i == overlapping && i > 0) {
      // Inside the slice before, from its second element on; mostly ending within it too.
      offset = start + 2;
      size = 2 * std::uint64_t{random.uniform_u32(1, 400)};
    }
    binding.slices.push_back(RegionSlice{.tile = random.uniform_u32(0, 1023),
                                         .tile_address = 0,
                                         .file_offset = offset,
                                         .size = size});
    start = offset;
    end = std::max(end, offset + size);
  }
  if (random.uniform_u32(0, 5) != 0) {
    const std::uint64_t length =
        std::max<std::uint64_t>(end, rules::kHugePageMinimumBytes) + random.uniform_u32(0, 9);
    binding.slices.insert(
        binding.slices.begin() + static_cast<std::ptrdiff_t>(random.uniform_size(0, count)),
        RegionSlice{.tile = 0, .tile_address = 0, .file_offset = length, .size = 0});
  }
  return binding;
}

std::string describe(const Binding& binding, std::size_t fail_at) {
  std::string text = "binding '" + binding.name + "' with " +
                     std::to_string(binding.slices.size()) +
                     " slices, position: (tile, address, offset, size):";
  std::size_t shown = 0;
  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    const RegionSlice& s = binding.slices[position];
    if (binding.slices.size() > 64 && s.size == 0 && s.file_offset == 0) {
      continue;  // the empty filler of a huge binding
    }
    char piece[96];
    std::snprintf(piece, sizeof piece, " %zu: (%u, %u, %llu, %llu)", position, s.tile,
                  s.tile_address, static_cast<unsigned long long>(s.file_offset),
                  static_cast<unsigned long long>(s.size));
    text += piece;
    if (++shown == 64) {
      text += " ...";
      break;
    }
  }
  return text + "; the value function " +
         (fail_at == 0 ? "never fails" : "fails at call " + std::to_string(fail_at));
}

/// Packs `binding` both ways and stops the test at the first difference.
void compare(const Binding& binding, std::size_t fail_at, std::string_view which) {
  std::vector<Call> packer_calls, reference_calls;
  const Result<std::vector<std::uint8_t>> packed =
      rules::packed_binding(binding, ValueFunction{.log = &packer_calls, .fail_at = fail_at});
  ValueFunction reference_value{.log = &reference_calls, .fail_at = fail_at};
  const Result<std::vector<std::uint8_t>> expected = reference_pack(binding, reference_value);

  std::string difference;
  if (packed.has_value() != expected.has_value()) {
    difference = packed ? "the packer succeeded, the model failed with '" +
                              std::string(expected.error().message()) + "'"
                        : "the packer failed with '" + std::string(packed.error().message()) +
                              "', the model succeeded";
  } else if (!packed && packed.error() != expected.error()) {
    difference = "the packer failed with '" + std::string(packed.error().message()) +
                 "', the model with '" + std::string(expected.error().message()) + "'";
  } else if (packed && *packed != *expected) {
    difference = "the images differ";
  } else if (packer_calls != reference_calls) {
    difference = "the value function saw " + std::to_string(packer_calls.size()) +
                 " calls from the packer and " + std::to_string(reference_calls.size()) +
                 " from the model, or in another order";
  }
  if (!difference.empty()) {
    runner::fail(std::string(which) + " of seed 0x" +
                 [] {
                   char hex[17];
                   std::snprintf(hex, sizeof hex, "%016llx",
                                 static_cast<unsigned long long>(kSeed));
                   return std::string(hex);
                 }() +
                 ": " + difference + "\n" + describe(binding, fail_at));
  }
}

SELFTEST_TEST()
void packer_agrees_with_a_reference_model() {
  base::SeededRandom random(kSeed);
  for (int i = 0; i < kBindings; ++i) {
    const Binding binding = random_binding(random);
    const std::size_t fail_at = random.uniform_u32(0, 4) == 0 ? random.uniform_size(1, 24) : 0;
    compare(binding, fail_at, "binding " + std::to_string(i));
  }
  for (int i = 0; i < kHugeBindings; ++i) {
    const Binding binding = huge_binding(random);
    const std::size_t fail_at = random.uniform_u32(0, 1) == 0 ? random.uniform_size(1, 6) : 0;
    compare(binding, fail_at, "huge binding " + std::to_string(i));
  }
  for (int i = 0; i < kLargeBindings; ++i) {
    const Binding binding = large_binding(random);
    const std::size_t fail_at = i % 3 == 2 ? random.uniform_size(1, 40'000) : 0;
    compare(binding, fail_at, "large binding " + std::to_string(i));
  }
  for (int i = 0; i < kOrderedBindings; ++i) {
    const Binding binding = ordered_binding(random);
    const std::size_t fail_at = i % 4 == 3 ? random.uniform_size(1, 40'000) : 0;
    compare(binding, fail_at, "ordered binding " + std::to_string(i));
  }
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/packer_differential_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
