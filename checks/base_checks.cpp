// The project's own tests of the result type, its conversions and the seeded generator.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "random/seeded_random.hpp"
#include "result/result.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

using base::Result;

// Renders a result as "value N" or "error 'message'" so that a failed check shows what actually
// came back; std::to_string limits T to arithmetic types.
template <class T>
std::string describe(const Result<T>& result) {
  return result ? "value " + std::to_string(*result)
                : "error '" + std::string(result.error().message()) + "'";
}

// Each case sits on a boundary: the largest value that fits, one past it, a negative into an
// unsigned type, and an unsigned maximum into a signed type. Errors must match the whole text,
// including the printed value and the target type's name.
SELFTEST_TEST()
void checked_narrow_cases() {
  // Passes only if the result holds a value equal to `value`. The label and describe() name the
  // case and show what was returned.
  const auto expect_value = [](const auto& result, auto value, std::string_view label) {
    runner::check(result && *result == value, std::string(label) + ": " + describe(result));
  };
  // Needs an error whose message is exactly `message`; a value in its place fails the check.
  const auto expect_error = [](const auto& result, std::string_view message,
                               std::string_view label) {
    runner::check(!result && result.error().message() == message,
                  std::string(label) + ": " + describe(result));
  };
  expect_value(base::checked_narrow<std::uint16_t>(std::uint64_t{65535}), 65535, "largest u16");
  expect_error(base::checked_narrow<std::uint16_t>(std::size_t{65536}),
               "integer conversion failed: 65536 does not fit in std::uint16_t", "one past u16");
  expect_error(base::checked_narrow<std::uint32_t>(std::uint64_t{1} << 32),
               "integer conversion failed: 4294967296 does not fit in std::uint32_t",
               "one past u32");
  expect_error(base::checked_narrow<std::uint32_t>(std::int64_t{-1}),
               "integer conversion failed: -1 does not fit in std::uint32_t", "negative to u32");
  expect_error(base::checked_narrow<std::int32_t>(std::numeric_limits<std::uint32_t>::max()),
               "integer conversion failed: 4294967295 does not fit in std::int32_t",
               "u32 max to i32");
  // The expected value is std::size_t's own maximum, which equals the input only where std::size_t
  // is 64 bits wide.
  expect_value(base::checked_narrow<std::size_t>(std::numeric_limits<std::uint64_t>::max()),
               std::numeric_limits<std::size_t>::max(), "u64 max to size");
}

SELFTEST_TEST()
void errors_carry_one_message() {
  // An empty optional must become an error that carries the given text verbatim; a present value
  // ignores the text.
  const Result<int> absent = base::value_or_error(std::optional<int>(), "no tile named t7");
  runner::check(!absent && absent.error().message() == "no tile named t7",
                "an absent value became " + describe(absent));
  const Result<int> present = base::value_or_error(std::optional<int>(7), "unused");
  runner::check(present && *present == 7, "a present value became " + describe(present));

  // Streaming an Error prints its message with nothing added before or after.
  std::ostringstream printed;
  printed << base::Error("binding w has no slices");
  runner::check(printed.str() == "binding w has no slices", "printed as '" + printed.str() + "'");
}

SELFTEST_TEST()
void seeded_random_is_reproducible() {
  // A full-range draw is the engine's own output, and the standard fixes the 10000th output of
  // a std::mt19937_64 with its default seed 5489: the sequence is the same on every library.
  base::SeededRandom standard(5489);
  // Only the last draw is kept, so after the loop `draw` holds the 10000th.
  std::size_t draw = 0;
  for (int i = 0; i < 10000; ++i) {
    draw = standard.uniform_size(0, std::numeric_limits<std::size_t>::max());
  }
  runner::check(draw == 9981545732273789042u, "the 10000th draw is " + std::to_string(draw));

  // Two generators with seed 42 must agree draw for draw, and seed 43 must differ from them at
  // least once in 1000 draws over 0..999.
  base::SeededRandom first(42), again(42), other(43);
  bool all_same = true, any_differs = false;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t value = first.uniform_u32(0, 999);
    // Once all_same turns false, `again` is no longer drawn from; by then the outcome is already
    // decided.
    all_same = all_same && value == again.uniform_u32(0, 999);
    any_differs = any_differs || value != other.uniform_u32(0, 999);
  }
  runner::check(all_same, "one seed gave two sequences");
  runner::check(any_differs, "two seeds gave one sequence");
}

SELFTEST_TEST()
void seeded_random_draws_cover_ranges_evenly() {
  base::SeededRandom random(7);
  std::map<std::uint32_t, int> seen;
  // Four values over 40000 draws, so each is expected 10000 times.
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) {
    ++seen[random.uniform_u32(10, 13)];
  }
  runner::check(seen.size() == 4 && seen.begin()->first == 10 && seen.rbegin()->first == 13,
                "draws from 10 to 13 left the range or missed an end");
  for (const auto& [value, count] : seen) {
    // Expected 10000 each; 500 is more than five standard deviations.
    runner::check(count > 9500 && count < 10500,
                  std::to_string(value) + " drawn " + std::to_string(count) + " times");
  }
  // A range of one value must return that value.
  runner::check(random.uniform_u32(5, 5) == 5 && random.uniform_size(9, 9) == 9,
                "a one-value range gave another value");
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // The range [top-1, top] reaches the type's maximum, so it catches a width computation that
  // wraps; any in-range result is at least top-1.
  runner::check(random.uniform_u32(top - 1, top) >= top - 1, "a range at the top overflowed");
}

SELFTEST_TEST()
void seeded_random_shuffle_reaches_every_order() {
  base::SeededRandom random(11);
  std::map<std::array<int, 3>, int> orders;
  // 600 shuffles of three items give 100 per order on average; only the count of distinct orders
  // reached is checked.
  for (int i = 0; i < 600; ++i) {
    std::array<int, 3> items{1, 2, 3};
    random.shuffle(std::span(items));
    ++orders[items];
  }
  runner::check(orders.size() == 6, std::to_string(orders.size()) + " of 6 orders reached");

  // A shuffle of 0..999 must be a permutation: sorting it must give back exactly 0..999, with
  // nothing lost or repeated.
  std::vector<std::uint32_t> many(1000);
  std::iota(many.begin(), many.end(), 0u);
  random.shuffle(std::span(many));
  std::vector<std::uint32_t> sorted = many;
  std::ranges::sort(sorted);
  for (std::uint32_t i = 0; i < sorted.size(); ++i) {
    runner::check(sorted[i] == i, "the shuffle lost or repeated an item");
  }
  // An empty span must be shuffled without failing; the test has no check here, so simply
  // returning passes.
  std::vector<int> empty;
  random.shuffle(std::span(empty));
}

// Builds the test table at compile time from the generated entries.
constexpr auto kTable = runner::sorted_tests({
#include "checks/base_checks_table.inc"
});

}  // namespace
}  // namespace checks

// The runner parses the command line, selects and runs tests, and its result is the process's exit
// status.
int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
