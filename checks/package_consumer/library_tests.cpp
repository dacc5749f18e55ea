// A test in a static library that the test program links: collected and linked like the others.
#include <string>
#include <vector>

#include "runner/testing.hpp"
#include "textkit.hpp"

namespace textkit_tests::library {

SELFTEST_TEST()
void split_of_nothing_is_one_empty_field() {
  SELFTEST_REQUIRE(textkit::split("") == std::vector<std::string>{""});
}

}  // namespace textkit_tests::library
