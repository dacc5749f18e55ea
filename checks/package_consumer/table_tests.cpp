// textkit's table-driven test with a fixture, both defined here in an anonymous namespace, as a
// user writes them: each file of a program is compiled with its own table after it, so a test
// sees all that its file sees. Added to the program after selftest_add_tests, which counts it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "runner/testing.hpp"
#include "textkit.hpp"

namespace textkit_tests {
namespace {

/// What the fields are split by, set up for each row.
struct Separator {
  char used = ',';
};

struct SplitCase {
  std::string_view name;
  std::string_view text;
  std::size_t fields;
};

constexpr std::array kSplitCases{
    SplitCase{"empty", "", 1},
    SplitCase{"three", "a,b,c", 3},
};

SELFTEST_TEST(.rows = kSplitCases)
void split_counts_fields(Separator& separator, const SplitCase& row) {
  const auto separators = std::ranges::count(row.text, separator.used);
  SELFTEST_REQUIRE(textkit::split(row.text).size() == static_cast<std::size_t>(separators) + 1);
  SELFTEST_REQUIRE(textkit::split(row.text).size() == row.fields);
}

}  // namespace
}  // namespace textkit_tests
