// The self-test program's table of tests, sorted by name.
#pragma once

#include <array>

#include "runner/test_case.hpp"
#include "runner/test_function.hpp"
#include "tests/binding_order_test.hpp"
#include "tests/shape_tests.hpp"
#include "tests/test_locations.hpp"

namespace tests {

inline constexpr std::array kTestTable{
    runner::TestCase{
        .name = "tests::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity",
        .run = runner::test_function<&randomized_benchmark_shapes_enforce_blocks_and_tile_capacity>,
        .location = test_locations::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity,
    },
    runner::TestCase{
        .name = "tests::randomized_binding_values_follow_logical_slice_order",
        .run = runner::test_function<&randomized_binding_values_follow_logical_slice_order>,
        .location = test_locations::randomized_binding_values_follow_logical_slice_order,
    },
    runner::TestCase{
        .name = "tests::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions",
        .run = runner::test_function<
            &randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions>,
        .location =
            test_locations::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions,
    },
};

static_assert(runner::is_sorted_by_name(kTestTable), "the test table must be sorted by name");

}  // namespace tests
