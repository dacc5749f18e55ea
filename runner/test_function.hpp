// Turns a test body into the test function a table entry holds.
#pragma once

#include <concepts>
#include <string>

#include "result/result.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// The test function for `Body`, a function without arguments that returns nothing or a
/// base::Result<void>. A body that returns nothing passes by returning; a body that returns an
/// error fails with "Error: " and the error's text, which the runner writes as the test's output
/// and gives as its failure's cause.
template <auto Body>
requires std::invocable<decltype(Body)> TestResult test_function() {
  using BodyResult = std::invoke_result_t<decltype(Body)>;
  if constexpr (std::same_as<BodyResult, void>) {
    Body();
    return {};
  } else {
    static_assert(std::same_as<BodyResult, base::Result<void>>,
                  "a test body returns nothing or base::Result<void>");
    const base::Result<void> result = Body();
    if (result) {
      return {};
    }
    return std::unexpected("Error: " + std::string(result.error().message()));
  }
}

}  // namespace runner
