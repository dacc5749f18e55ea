// A table of 1,000 tests that each write 1 MiB and fail, for the runner's test of its memory over
// a whole run: the output of every failure is kept for the end of the report.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"

namespace flood {
namespace {

constexpr std::size_t kTests = 1000;
constexpr std::size_t kBytesEach = std::size_t{1024} * 1024;
constexpr std::string_view kPrefix = "flood::fails_";
constexpr std::size_t kNameLength = kPrefix.size() + 4;

/// "flood::fails_0000" to "flood::fails_0999", one after another.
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

/// Writes 1 MiB that begins and ends with a line the report can be searched for, then fails.
void writes_a_mebibyte_and_fails() {
  constexpr std::string_view kFirst = "output of a failure begins\n";
  constexpr std::string_view kLast = "output of a failure ends\n";
  std::string text(kBytesEach, 'x');
  for (std::size_t at = 127; at < text.size(); at += 128) {
    text[at] = '\n';
  }
  text.replace(0, kFirst.size(), kFirst);
  text.replace(text.size() - kLast.size(), kLast.size(), kLast);
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  runner::fail("failed after its mebibyte");
}

constexpr auto kTable = [] {
  std::array<runner::TestCase, kTests> table{};
  for (std::size_t i = 0; i < kTests; ++i) {
    table[i] =
        runner::TestCase{.name = std::string_view(kNames.data() + i * kNameLength, kNameLength),
                         .run = runner::test_function<&writes_a_mebibyte_and_fails>};
  }
  return table;
}();
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace flood

int main(int argc, char** argv) {
  return runner::run(flood::kTable, argc, argv);
}
