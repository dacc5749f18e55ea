// Validates a shape and packs a binding through the rules as another project links them.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rules/binding.hpp"
#include "rules/shape.hpp"

int main() {
  if (!rules::validate_benchmark_shape(1, 64, 64) || rules::validate_benchmark_shape(1, 65, 64)) {
    std::puts("the shape rule judged wrongly");
    return 1;
  }
  const rules::Binding binding{
      .name = "weights",
      .dtype = "f16",
      .shape = {2},
      .slices = {{.tile = 7, .tile_address = 0x100000, .file_offset = 2, .size = 4}}};
  const auto image = rules::packed_binding(
      binding,
      [](std::uint16_t, std::uint32_t linear, std::uint32_t) -> base::Result<std::uint16_t> {
        return static_cast<std::uint16_t>(0x0A01 + linear);
      });
  if (!image || *image != std::vector<std::uint8_t>{0, 0, 0x01, 0x0A, 0x02, 0x0A}) {
    std::puts("the packed image is wrong");
    return 1;
  }
  std::puts("consumer: a shape validated and a binding packed");
  return 0;
}
