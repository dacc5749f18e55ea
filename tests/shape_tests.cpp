/*
 * Marks the two benchmark-shape tests; each hands its real rule from rules/shape.hpp to the shared
 * randomized check body in the header.
 */
#include "tests/shape_tests.hpp"

#include "rules/shape.hpp"
#include "runner/test_table.hpp"

namespace tests {

SELFTEST_TEST()
void randomized_benchmark_shapes_enforce_blocks_and_tile_capacity() {
  check_benchmark_shapes(rules::validate_benchmark_shape);
}

SELFTEST_TEST()
void randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions() {
  check_mlp_benchmark_shapes(rules::validate_mlp_benchmark_shape);
}

}  // namespace tests
