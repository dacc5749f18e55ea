// A table of 1,000 trivial tests, each packing a binding of 64 slices, to time the runner's cost
// per test in each isolation mode.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench/scale_test.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"

namespace scale {
namespace {

constexpr std::size_t kTests = 1000;
constexpr std::string_view kPrefix = "scale::test_";
constexpr std::size_t kNameLength = kPrefix.size() + 4;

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

constexpr auto kTable = [] {
  std::array<runner::TestCase, kTests> table{};
  for (std::size_t i = 0; i < kTests; ++i) {
    table[i] =
        runner::TestCase{.name = std::string_view(kNames.data() + i * kNameLength, kNameLength),
                         .run = runner::test_function<&scale::packs_a_binding>};
  }
  return table;
}();
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace scale

int main(int argc, char** argv) {
  return runner::run(scale::kTable, argc, argv);
}
