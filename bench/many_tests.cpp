// A table of 1,000 trivial tests, each packing a binding of 64 slices, to time the runner's cost
// per test in each isolation mode.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "result/result.hpp"
#include "rules/binding.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"

namespace scale {
namespace {

constexpr std::size_t kTests = 1000;
constexpr std::string_view kPrefix = "scale::test_";
constexpr std::size_t kNameLength = kPrefix.size() + 4;
constexpr std::uint32_t kSlices = 64;
constexpr std::uint64_t kSliceBytes = 32;

/// "scale::test_0000" to "scale::test_0999", one after another.
constexpr auto kNames = [] {
  std::array<char, kTests * kNameLength> names{};
  for (std::size_t i = 0; i < kTests; ++i) {
    char* name = names.data() + i * kNameLength;
    std::ranges::copy(kPrefix, name);
    for (std::size_t digit = 0, rest = i; digit < 4; ++digit, rest /= 10) {
      name[kNameLength - 1 - digit] = static_cast<char>('0' + rest % 10);
    }
  }
  return names;
}();

base::Result<void> packs_a_binding() {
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

constexpr auto kTable = [] {
  std::array<runner::TestCase, kTests> table{};
  for (std::size_t i = 0; i < kTests; ++i) {
    table[i] =
        runner::TestCase{.name = std::string_view(kNames.data() + i * kNameLength, kNameLength),
                         .run = runner::test_function<&packs_a_binding>};
  }
  return table;
}();
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace scale

int main(int argc, char** argv) {
  return runner::run(scale::kTable, argc, argv);
}
