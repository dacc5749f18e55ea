/*
 * Runs the shared binding-order check against the real packer, rules::packed_binding, as a marked
 * test.
 */
#include "tests/binding_order_test.hpp"

#include "runner/test_table.hpp"

namespace tests {

SELFTEST_TEST()
base::Result<void> randomized_binding_values_follow_logical_slice_order() {
  return check_binding_values_follow_logical_slice_order(
      [](const rules::Binding& binding, auto value) {
        // Moves the body's tile-number callable on to the packer.
        return rules::packed_binding(binding, std::move(value));
      });
}

}  // namespace tests
