// The project's own tests of the shape rules and of the two randomized shape self-tests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rules/shape.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"
#include "tests/shape_tests.hpp"

namespace checks {
namespace {

using base::Error;
using base::Result;

// The largest 32-bit value, used as an unbounded row, batch or token count and as an unblocked
// dimension, since it is not a multiple of 64.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
// The largest multiple of 64 that fits in 32 bits: 4294967295 - 63 = 4294967232 = 64 * 67108863.
constexpr std::uint32_t kLargestBlocked = kMax32 - 63;
// Compared with == against the rule's error text, so it must match it character for character.
constexpr std::string_view kBenchmarkMessage =
    "benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64";
// The MLP rule's rejection text, matched exactly in the same way as the benchmark one.
constexpr std::string_view kMlpMessage =
    "MLP batch/tokens must be nonzero and feature dimensions must be nonzero multiples of 64";

/// Requires `result` to be success when `accepted`, else the error with exactly `message`.
void check_verdict(std::string_view label, const Result<void>& result, bool accepted,
                   std::string_view message) {
  // An accepted case checks success only; `message` matters only for rejected cases.
  if (accepted) {
    runner::check(result.has_value(), std::string(label) + ": rejected, expected accepted");
  } else {
    runner::check(!result.has_value(), std::string(label) + ": accepted, expected rejected");
    // The message is read only in the rejected branch, where the result holds an error.
    runner::check(result.error().message() == message,
                  std::string(label) + ": message '" + std::string(result.error().message()) + "'");
  }
}

// Table-driven: rows need only be nonzero, while inner and columns must be nonzero multiples of
// 64; for example, 65 % 64 = 1 is rejected and 4096 is accepted.
SELFTEST_TEST()
void benchmark_shape_rule_cases() {
  struct Case {
    std::string_view label;
    std::uint32_t rows, inner, columns;
    bool accepted;
  };
  // The element type Case and the size of 10 are deduced from the initializers.
  constexpr std::array cases{
      Case{"smallest blocked shape", 1, 64, 64, true},
      Case{"rows are not blocked", 511, 64, 448, true},
      Case{"no upper bound", kMax32, 64, kLargestBlocked, true},
      Case{"inner may exceed columns", 1, 4096, 64, true},
      Case{"zero rows", 0, 64, 64, false},
      Case{"zero inner, though a multiple of 64", 1, 0, 64, false},
      Case{"zero columns, though a multiple of 64", 1, 64, 0, false},
      Case{"inner one past a block", 1, 65, 64, false},
      Case{"columns one past a block", 1, 64, 65, false},
      Case{"largest inner is not blocked", 1, kMax32, 64, false},
  };
  for (const Case& c : cases) {
    check_verdict(c.label, rules::validate_benchmark_shape(c.rows, c.inner, c.columns), c.accepted,
                  kBenchmarkMessage);
  }
}

// The "typical shape" row uses dimension 32 * 64 = 2048 and hidden 128 * 64 = 8192, both blocked,
// while batch 7 and tokens 13 show that those two are not blocked.
SELFTEST_TEST()
void mlp_shape_rule_cases() {
  struct Case {
    std::string_view label;
    std::uint32_t batch, tokens, dimension, hidden;
    bool accepted;
  };
  constexpr std::array cases{
      Case{"smallest blocked shape", 1, 1, 64, 64, true},
      Case{"a typical shape", 8, 512, 32 * 64, 128 * 64, true},
      Case{"batch and tokens are not blocked", 7, 13, 64, 64, true},
      Case{"hidden may be smaller than dimension", 1, 1, 128, 64, true},
      Case{"no upper bound", kMax32, kMax32, kLargestBlocked, kLargestBlocked, true},
      Case{"zero batch", 0, 1, 64, 64, false},
      Case{"zero tokens", 1, 0, 64, 64, false},
      Case{"zero dimension, though a multiple of 64", 1, 1, 0, 64, false},
      Case{"zero hidden, though a multiple of 64", 1, 1, 64, 0, false},
      Case{"dimension one past a block", 1, 1, 65, 64, false},
      Case{"hidden one short of a block", 1, 1, 64, 63, false},
  };
  for (const Case& c : cases) {
    check_verdict(c.label,
                  rules::validate_mlp_benchmark_shape(c.batch, c.tokens, c.dimension, c.hidden),
                  c.accepted, kMlpMessage);
  }
}

// Turns a bool into a Result so that a faulty rule can be written as a plain condition; a
// rejection always carries the fixed text "rejected".
Result<void> verdict(bool accepted) {
  if (accepted) {
    return {};
  }
  return std::unexpected(Error("rejected"));
}

/// The failure message of a shape test body run against `rule`, or an empty text if it passed.
template <class Body, class Rule>
std::string failure_against(Body body, Rule rule) {
  // check_failure_of yields the failure message if the body failed; value_or("") makes an empty
  // string mean it passed.
  return runner::check_failure_of([&] { body(rule); }).value_or("");
}

// Feeds each shape self-test a deliberately wrong rule and requires it to fail, with a message
// whose ending names the probe that exposed the fault.
SELFTEST_TEST()
void shape_tests_catch_faulty_rules() {
  // Generic lambdas, so one wrapper accepts both the fault lambdas and the real rule functions.
  const auto benchmark = [](auto rule) { tests::check_benchmark_shapes(rule); };
  const auto mlp = [](auto rule) { tests::check_mlp_benchmark_shapes(rule); };
  struct Fault {
    std::string_view label;
    std::string failure;
    std::string_view expected_end;
  };
  const std::array faults{
      Fault{"inner need not be blocked",
            failure_against(benchmark,
                            [](std::uint32_t rows, std::uint32_t, std::uint32_t columns) {
                              // Never looks at inner, so a probe with inner + 1 that should be
                              // rejected succeeds.
                              return verdict(rows != 0 && columns % 64 == 0);
                            }),
            "expected validate_benchmark_shape(rows, inner + 1, columns) to fail, but it "
            "succeeded"},
      Fault{"rows must be blocked",
            failure_against(benchmark,
                            [](std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
                              // Adds a demand that rows be a multiple of 64, so a valid shape with
                              // unblocked rows is wrongly rejected.
                              return verdict(rows % 64 == 0 &&
                                             rules::validate_benchmark_shape(rows, inner, columns));
                            }),
            "expected validate_benchmark_shape(rows, inner, columns) to succeed, but it failed"},
      Fault{"inner at most 512",
            failure_against(benchmark,
                            [](std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
                              // An upper bound of 512 on inner, caught when the test tries a
                              // larger valid inner.
                              return verdict(inner <= 512 &&
                                             rules::validate_benchmark_shape(rows, inner, columns));
                            }),
            "expected validate_benchmark_shape(rows, inner, columns) to succeed, but it failed"},
      Fault{"batch 0 accepted",
            failure_against(mlp,
                            [](std::uint32_t, std::uint32_t tokens, std::uint32_t dimension,
                               std::uint32_t hidden) {
                              // Replaces the batch with 1, so a batch of 0 is wrongly accepted.
                              return rules::validate_mlp_benchmark_shape(1, tokens, dimension,
                                                                         hidden);
                            }),
            "expected validate_mlp_benchmark_shape(0, tokens, dimension, hidden) to fail, but it "
            "succeeded"},
      Fault{"hidden need not be blocked",
            failure_against(mlp,
                            [](std::uint32_t batch, std::uint32_t tokens, std::uint32_t dimension,
                               std::uint32_t) {
                              // Replaces hidden with 64, so an unblocked hidden such as hidden + 1
                              // passes.
                              return rules::validate_mlp_benchmark_shape(batch, tokens, dimension,
                                                                         64);
                            }),
            "expected validate_mlp_benchmark_shape(batch, tokens, dimension, hidden + 1) to fail, "
            "but it succeeded"},
  };
  for (const Fault& fault : faults) {
    // Compared by ending only, since the failure text may carry a prefix before the probe
    // description.
    runner::check(fault.failure.ends_with(fault.expected_end),
                  std::string(fault.label) + ": the test ended with '" + fault.failure + "'");
  }
  // The control case: both self-tests must pass against the real rules, so the failures above come
  // from the faults alone.
  runner::check(failure_against(benchmark, rules::validate_benchmark_shape).empty() &&
                    failure_against(mlp, rules::validate_mlp_benchmark_shape).empty(),
                "a shape test fails against the real rules");
}

// Built from the generated table at compile time and sorted for the runner.
constexpr auto kTable = runner::sorted_tests({
#include "checks/shape_checks_table.inc"
});

}  // namespace
}  // namespace checks

// The process's exit status is whatever runner::run returns for the selected tests.
int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
