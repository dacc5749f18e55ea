// The self-test program's table: every test of the suite, sorted by name.
#pragma once

#include "runner/test_table.hpp"
#include "tests/binding_order_test.hpp"
#include "tests/shape_tests.hpp"

namespace tests {

inline constexpr auto kTestTable = runner::sorted_tests({
#include "tests/test_table.inc"
});

}  // namespace tests
