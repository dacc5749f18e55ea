// textkit's tests of split: one that passes and one whose checks fail, as a user writes them.
#include "runner/testing.hpp"
#include "textkit.hpp"

namespace textkit_tests {

SELFTEST_TEST()
void split_keeps_empty_fields() {
  SELFTEST_REQUIRE(textkit::split("a,b,,c").size() == 4u);
}

// Fails on purpose: split keeps the trailing empty field. Both checks fail, and the test goes on
// past the first.
SELFTEST_TEST()
void split_drops_a_trailing_comma() {
  SELFTEST_CHECK(textkit::split("a,b,").size() == 2u);
  SELFTEST_CHECK(textkit::split("a,b,").back() == "b");
}

}  // namespace textkit_tests
