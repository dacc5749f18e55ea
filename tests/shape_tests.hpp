// The randomized tests of the two benchmark shape rules.
#pragma once

#include <cstdint>

#include "random/seeded_random.hpp"
#include "runner/check.hpp"

namespace tests {

/// Draws seeded matrix-product shapes with blocked inner and column extents and requires each to
/// be accepted, and to be rejected once inner or columns is one past its block.
void randomized_benchmark_shapes_enforce_blocks_and_tile_capacity();

/// Draws seeded MLP shapes with blocked feature dimensions and requires each to be accepted, and
/// to be rejected with batch 0 or with a feature dimension one past its block.
void randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions();

// The bodies take the rule as a parameter named like the rule, so that the project's own tests
// can run them against faulty rules while the failure messages still quote the real call.

template <class Rule>
void check_benchmark_shapes(Rule validate_benchmark_shape) {
  constexpr std::uint64_t kSeed = 0x62656E63686D6172;  // "benchmar"
  constexpr int kIterations = 512;
  base::SeededRandom random(kSeed);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::uint32_t rows = random.uniform_u32(1, 512);
    const std::uint32_t inner = 64 * random.uniform_u32(1, 16);
    const std::uint32_t columns = 64 * random.uniform_u32(1, 8);

    SELFTEST_REQUIRE_SUCCESS(validate_benchmark_shape(rows, inner, columns));
    SELFTEST_REQUIRE_FAILURE(validate_benchmark_shape(rows, inner + 1, columns));
    SELFTEST_REQUIRE_FAILURE(validate_benchmark_shape(rows, inner, columns + 1));
  }
}

template <class Rule>
void check_mlp_benchmark_shapes(Rule validate_mlp_benchmark_shape) {
  constexpr std::uint64_t kSeed = 0x6D6C705F73686170;  // "mlp_shap"
  constexpr int kIterations = 512;
  base::SeededRandom random(kSeed);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::uint32_t batch = random.uniform_u32(1, 8);
    const std::uint32_t tokens = random.uniform_u32(1, 512);
    const std::uint32_t dimension = 64 * random.uniform_u32(1, 32);
    const std::uint32_t hidden = 64 * random.uniform_u32(1, 128);

    SELFTEST_REQUIRE_SUCCESS(validate_mlp_benchmark_shape(batch, tokens, dimension, hidden));
    SELFTEST_REQUIRE_FAILURE(validate_mlp_benchmark_shape(0, tokens, dimension, hidden));
    SELFTEST_REQUIRE_FAILURE(validate_mlp_benchmark_shape(batch, tokens, dimension + 1, hidden));
    SELFTEST_REQUIRE_FAILURE(validate_mlp_benchmark_shape(batch, tokens, dimension, hidden + 1));
  }
}

}  // namespace tests
