// Shape rules of the two benchmark kinds: a matrix product and an MLP.
#pragma once

#include <cstdint>

#include "result/result.hpp"

namespace rules {

/// Blocked extents must be whole multiples of this many elements.
inline constexpr std::uint32_t kBlockSize = 64;

/// Accepts a matrix-product shape whose extents are all nonzero and whose inner and column
/// extents are multiples of kBlockSize; rows are not blocked. There is no upper bound.
[[nodiscard]] base::Result<void> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner,
                                                          std::uint32_t columns);

/// Accepts an MLP shape whose extents are all nonzero and whose feature dimensions are multiples
/// of kBlockSize; batch and tokens are not blocked. There is no upper bound.
[[nodiscard]] base::Result<void> validate_mlp_benchmark_shape(std::uint32_t batch,
                                                              std::uint32_t tokens,
                                                              std::uint32_t dimension,
                                                              std::uint32_t hidden_dimension);

}  // namespace rules
