#include "tests/binding_order_test.hpp"

namespace tests {

base::Result<void> randomized_binding_values_follow_logical_slice_order() {
  return check_binding_values_follow_logical_slice_order(
      [](const rules::Binding& binding, auto value) {
        return rules::packed_binding(binding, std::move(value));
      });
}

}  // namespace tests
