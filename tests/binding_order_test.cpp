#include "tests/binding_order_test.hpp"

namespace tests {

const std::source_location binding_order_test_location = std::source_location::current();
base::Result<void> randomized_binding_values_follow_logical_slice_order() {
  return check_binding_values_follow_logical_slice_order(
      [](const rules::Binding& binding, auto value) {
        return rules::packed_binding(binding, std::move(value));
      });
}

}  // namespace tests
