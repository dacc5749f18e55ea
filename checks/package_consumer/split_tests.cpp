// textkit's tests of split: one that passes and one whose check fails, as a user writes them.
#include "runner/testing.hpp"
#include "textkit.hpp"

namespace textkit_tests {

SELFTEST_TEST()
void split_keeps_empty_fields() {
  runner::check(textkit::split("a,b,,c").size() == 4u, "split dropped a field");
}

// Fails on purpose: split keeps the trailing empty field, so there are three.
SELFTEST_TEST()
void split_drops_a_trailing_comma() {
  runner::check(textkit::split("a,b,").size() == 2u, "split kept the trailing empty field");
}

}  // namespace textkit_tests
