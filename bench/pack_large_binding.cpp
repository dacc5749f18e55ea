// Packs one 256 MiB binding once, so that its peak memory can be measured from outside
// (for example with /usr/bin/time -v).
#include <cstdint>
#include <cstdio>

#include "rules/binding.hpp"

int main() {
  constexpr std::uint64_t kSize = 256ull << 20;
  const rules::Binding binding{.name = "large",
                               .dtype = "f16",
                               .shape = {},
                               .slices = {rules::RegionSlice{
                                   .tile = 0, .tile_address = 0, .file_offset = 0, .size = kSize}}};
  const auto image = rules::packed_binding(
      binding,
      [](std::uint16_t, std::uint32_t linear, std::uint32_t) -> base::Result<std::uint16_t> {
        return static_cast<std::uint16_t>(linear);
      });
  if (!image) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(image.error().message().size()),
                 image.error().message().data());
    return 1;
  }
  std::printf("packed %zu bytes\n", image->size());
  return 0;
}
