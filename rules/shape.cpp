/*
 * Checks benchmark shapes: each function fails with one fixed message when any extent is zero or
 * any blocked extent is not a whole multiple of kBlockSize, and otherwise returns an empty
 * success.
 */
#include "rules/shape.hpp"

namespace rules {
namespace {

// Zero counts as blocked here (0 % 64 == 0), which is why both callers test for zero on their own;
// 128 passes and 96 fails.
constexpr bool is_blocked(std::uint32_t extent) {
  return extent % kBlockSize == 0;
}

}  // namespace

base::Result<void> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner,
                                            std::uint32_t columns) {
  if (rows == 0 || inner == 0 || columns == 0 || !is_blocked(inner) || !is_blocked(columns)) {
    return std::unexpected(base::Error(
        "benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64"));
  }
  return {};
}

base::Result<void> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                std::uint32_t dimension,
                                                std::uint32_t hidden_dimension) {
  if (batch == 0 || tokens == 0 || dimension == 0 || hidden_dimension == 0 ||
      !is_blocked(dimension) || !is_blocked(hidden_dimension)) {
    return std::unexpected(base::Error(
        "MLP batch/tokens must be nonzero and feature dimensions must be nonzero multiples of 64"));
  }
  return {};
}

}  // namespace rules
