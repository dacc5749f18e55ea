// The project's own tests of the binding packer and of the binding-order self-test.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "checks/value_call.hpp"
#include "rules/binding.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"
#include "tests/binding_order_test.hpp"

namespace checks {
namespace {

using base::Error;
using base::Result;
using rules::Binding;
using rules::RegionSlice;

// The largest 64-bit offset, used to put slices right at the edge of the offset range.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using Call = ValueCall;

/// The value of each element: high byte 0xA0 + slice, low byte 0x10 + index, so that both the
/// element and its byte order show in the image.
constexpr std::uint16_t element_value(std::uint16_t logical_tile, std::uint32_t linear) {
  // Example: logical_tile 1, linear 0 gives (0xA1 << 8) | 0x10 = 0xA110, which the image stores
  // low byte first as 0x10, 0xA1. The cast keeps only 16 bits, so high slice numbers wrap.
  return static_cast<std::uint16_t>(((0xA0u + logical_tile) << 8) | (0x10u + linear));
}

/// Answers by position only, so that each element's place shows in the image.
constexpr std::uint16_t value_by_position(std::uint16_t logical_tile, std::uint32_t linear,
                                          std::uint32_t /*call*/) {
  // The call index is ignored, so each value depends only on its position and the expected images
  // stay fixed whatever order the calls come in.
  return element_value(logical_tile, linear);
}
using PositionValues = RecordingValues<value_by_position>;

// Two lowercase hex digits and a space per byte, for example {0x10, 0xA0} gives "10 a0 ". An empty
// image shows as "(empty)" rather than a blank.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
    text += ' ';
  }
  return text.empty() ? "(empty)" : text;
}

/// `count` empty slices at offset 0 followed by `last`, so that `last` sits at position `count`.
std::vector<RegionSlice> after_empty_slices(std::size_t count, RegionSlice last) {
  // For example, count 65535 puts `last` at position 65535, the 65536th slice. The empty slices
  // add no bytes and no value calls.
  std::vector<RegionSlice> slices(
      count, RegionSlice{.tile = 0, .tile_address = 0, .file_offset = 0, .size = 0});
  slices.push_back(last);
  return slices;
}

// Offsets and sizes are in bytes. Every slice shares one tile address, and the tile defaults to 0.
constexpr RegionSlice slice(std::uint64_t file_offset, std::uint64_t size, std::uint32_t tile = 0) {
  return RegionSlice{
      .tile = tile, .tile_address = 0x100000, .file_offset = file_offset, .size = size};
}

// One packing scenario: the slices to pack, the call at which the value function fails, and both
// the expected outcome and the expected calls.
struct PackCase {
  std::string label;
  std::vector<RegionSlice> slices;
  // Passed on as the value function's failing call. It is 0 in every case that expects no error
  // from the value function.
  std::size_t fail_at = 0;
  std::variant<std::vector<std::uint8_t>, std::string> expected;  ///< image, or error message
  // The value function's calls in order, each as {slice position, element index, element count of
  // that slice}.
  std::vector<Call> calls;
};

// The cases show the packer's rules: the image is as long as the furthest slice end, each element
// takes two bytes stored low byte first, later slices overwrite earlier ones, and empty slices
// count as positions but trigger no calls.
std::vector<PackCase> pack_cases() {
  // The high byte of every value from slice position 0.
  const std::uint8_t a = 0xA0;
  // The error for a slice at position 65536, whose position is converted to 16 bits.
  const std::string conversion_16 =
      "integer conversion failed: 65536 does not fit in std::uint16_t";
  // Trace of "one slice after a gap": slice(6, 4) leaves bytes 0..5 zero, then element 0 = 0xA010
  // gives 0x10, 0xA0 and element 1 = 0xA011 gives 0x11, 0xA0. This makes a 10-byte image and two
  // calls of element count 2.
  return {
    {"no slices", {}, 0, "binding has no slices", {}},
        {"one empty slice", {slice(0, 0)}, 0, std::vector<std::uint8_t>{}, {}},
        {"an empty slice still sets the length",
         {slice(10, 0)},
         0,
         std::vector<std::uint8_t>(10, 0),
         {}},
        {"one slice after a gap",
         {slice(6, 4)},
         0,
         std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x10, a, 0x11, a},
         {{0, 0, 2}, {0, 1, 2}}},
        {"odd offsets are valid",
         {slice(1, 2), slice(4, 2)},
         0,
         std::vector<std::uint8_t>{0, 0x10, a, 0, 0x10, a + 1},
         {{0, 0, 1}, {1, 0, 1}}},
        {"the later of two overlapping slices wins",
         {slice(0, 4), slice(2, 2)},
         0,
         std::vector<std::uint8_t>{0x10, a, 0x10, a + 1},
         {{0, 0, 2}, {0, 1, 2}, {1, 0, 1}}},
        {"empty slices count as positions and tiles do not matter",
         {slice(2, 2, 7), slice(9, 0, 3), slice(0, 2, 1)},
         0,
         std::vector<std::uint8_t>{0x10, a + 2, 0x10, a, 0, 0, 0, 0, 0},
         {{0, 0, 1}, {2, 0, 1}}},
        {"an odd slice fails after the earlier slices were read",
         {slice(0, 2), slice(2, 3)},
         0,
         "binding b has a non-F16 slice",
         {{0, 0, 1}}},
        {"an empty slice is never odd",
         {slice(0, 2), slice(5, 0)},
         0,
         std::vector<std::uint8_t>{0x10, a, 0, 0, 0},
         {{0, 0, 1}}},
        {"the value function's error passes unchanged after five calls",
         {slice(0, 6), slice(6, 6)},
         5,
         "value function failed at call 5",
         {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {1, 0, 3}, {1, 1, 3}}},
        {"a slice ending one past the 64-bit range",
         {slice(kMax64, 1)},
         0,
         "binding b has a slice that ends past the largest 64-bit offset",
         {}},
        {"an element offset past the 64-bit range",
         {slice(0, 2), slice(kMax64 - 1, 4)},
         0,
         "binding b has a slice that ends past the largest 64-bit offset",
         {}},
        {"a slice ending exactly at the 64-bit limit",
         {slice(kMax64, 0)},
         0,
         "binding b needs an image of 18446744073709551615 bytes, more than can be allocated",
         {}},
    // Under g++ 12's AddressSanitizer and ThreadSanitizer an impossible allocation ends the
    // process instead of throwing std::bad_alloc (whatever allocator_may_return_null says), so
    // this case runs only in builds without them.
#if !defined(SELFTEST_ADDRESS_SANITIZER) && !defined(SELFTEST_THREAD_SANITIZER)
        {"an image too large to allocate",
         {slice(std::uint64_t{1} << 62, 0)},
         0,
         "binding b needs an image of 4611686018427387904 bytes, more than can be allocated",
         {}},
#endif
        // The high byte of slice 65535's value is 0xA0 + 0xFFFF, cut to 0x9F.
        {"65536 slices: an empty slice at position 65535",
         after_empty_slices(65535, slice(6, 0)),
         0,
         std::vector<std::uint8_t>(6, 0),
         {}},
        {"65536 slices: an odd slice at position 65535",
         after_empty_slices(65535, slice(0, 1)),
         0,
         "binding b has a non-F16 slice",
         {}},
        {"65536 slices: position 65535 is the last that fits",
         after_empty_slices(65535, slice(0, 2)),
         0,
         std::vector<std::uint8_t>{0x10, 0x9F},
         {{65535, 0, 1}}},
        {"65537 slices: an empty slice at position 65536 is skipped",
         after_empty_slices(65536, slice(4, 0)),
         0,
         std::vector<std::uint8_t>(4, 0),
         {}},
        {"65537 slices: an even slice at position 65536 does not fit 16 bits",
         after_empty_slices(65536, slice(0, 2)),
         0,
         conversion_16,
         {}},
        {"65537 slices: an odd slice at position 65536 is non-F16 first",
         after_empty_slices(65536, slice(0, 3)),
         0,
         "binding b has a non-F16 slice",
         {}},
  };
}

// Each case packs a binding named "b", so the error texts name it. A case checks either the exact
// image bytes or the exact error text, and in both cases the full list of value calls.
SELFTEST_TEST()
void packed_binding_cases() {
  for (const PackCase& test : pack_cases()) {
    const Binding binding{.name = "b", .dtype = "f16", .shape = {1}, .slices = test.slices};
    std::vector<Call> calls;
    const Result<std::vector<std::uint8_t>> image =
        rules::packed_binding(binding, PositionValues{.log = &calls, .fail_at = test.fail_at});
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&test.expected)) {
      runner::check(image.has_value(),
                    test.label + ": failed with '" +
                        (image ? std::string() : std::string(image.error().message())) + "'");
      runner::check(*image == *bytes,
                    test.label + ": image is " + hex(*image) + ", expected " + hex(*bytes));
    } else {
      const auto& message = std::get<std::string>(test.expected);
      runner::check(!image.has_value(), test.label + ": succeeded, expected '" + message + "'");
      runner::check(image.error().message() == message, test.label + ": failed with '" +
                                                            std::string(image.error().message()) +
                                                            "', expected '" + message + "'");
    }
    // Checked in both branches, so a failing case must also have stopped calling at exactly the
    // expected point.
    runner::check(calls == test.calls, test.label + ": the value function saw " +
                                           std::to_string(calls.size()) + " calls, expected " +
                                           std::to_string(test.calls.size()));
  }
}

// Counter returns how many times it was called before. Trace: slice(0, 2) gets 0, giving bytes 0,
// 0; slice(2, 4) gets 1 and 2, giving 1, 0, 2, 0.
SELFTEST_TEST()
void packed_binding_keeps_the_value_functions_state_for_one_call() {
  // Each call answers how often it was called before, so the image shows whether the packer
  // used one object throughout; the caller's own object is never changed.
  struct Counter {
    // Counts the calls made on this object; the count is also the value returned.
    std::uint16_t calls = 0;
    Result<std::uint16_t> operator()(std::uint16_t, std::uint32_t, std::uint32_t) {
      return calls++;
    }
  };
  // Declared const, so the packer can only advance a copy of it.
  const Counter counter;
  const Binding binding{
      .name = "b", .dtype = "f16", .shape = {3}, .slices = {slice(0, 2), slice(2, 4)}};
  // The second run must again start at 0, which shows that the caller's object did not carry state
  // from the first run.
  for (int run = 0; run < 2; ++run) {
    const Result<std::vector<std::uint8_t>> image = rules::packed_binding(binding, counter);
    runner::check(image && *image == std::vector<std::uint8_t>{0, 0, 1, 0, 2, 0},
                  "the calls did not share one state, or the caller's copy was changed");
  }
}

// Packers that break the promise in one way each; the binding-order test must fail on every one.
Result<std::vector<std::uint8_t>> packed_by_tile(const Binding& binding,
                                                 rules::BindingValueFunction auto value) {
  // Moves each slice to offset 2 × tile and ignores its own offset, so the image follows tile
  // numbers rather than logical slice order.
  Binding by_tile = binding;
  for (RegionSlice& s : by_tile.slices) {
    s.file_offset = 2 * std::uint64_t{s.tile};
  }
  return rules::packed_binding(by_tile, std::move(value));
}

Result<std::vector<std::uint8_t>> packed_with_tile_as_logical(
    const Binding& binding, rules::BindingValueFunction auto value) {
  return rules::packed_binding(binding, [&](std::uint16_t logical_tile, std::uint32_t linear,
                                            std::uint32_t elements) {
    // Passes the slice's tile number where its logical position belongs. The lambda captures
    // `binding` and `value` by reference and is used only inside this call.
    return value(static_cast<std::uint16_t>(binding.slices[logical_tile].tile), linear, elements);
  });
}

Result<std::vector<std::uint8_t>> packed_high_byte_first(const Binding& binding,
                                                         rules::BindingValueFunction auto value) {
  Result<std::vector<std::uint8_t>> image = rules::packed_binding(binding, std::move(value));
  // Swaps each pair of bytes. `i + 1 < size` skips a lone last byte, and an error result passes
  // through untouched.
  for (std::size_t i = 0; image && i + 1 < image->size(); i += 2) {
    std::swap((*image)[i], (*image)[i + 1]);
  }
  return image;
}

// Ignores the binding and the values entirely.
Result<std::vector<std::uint8_t>> packed_empty(const Binding&, rules::BindingValueFunction auto) {
  return std::vector<std::uint8_t>{};
}

Result<std::vector<std::uint8_t>> packed_failing(const Binding&, rules::BindingValueFunction auto) {
  // A packer error, which the binding-order test must return as its own result.
  return std::unexpected(Error("packer out of order"));
}

SELFTEST_TEST()
void binding_order_test_catches_faulty_packers() {
  // Returns the failure message of running the binding-order test against `packer`, or nothing if
  // it passed. The test's own result is discarded, so only failed checks count.
  const auto failure_of = [](auto packer) {
    return runner::check_failure_of(
        [&] { (void)tests::check_binding_values_follow_logical_slice_order(packer); });
  };
  struct Fault {
    std::string_view label;
    std::optional<std::string> failure;
    std::string_view expected_part;
  };
  // Each fault has a fragment its failure text must contain. With the high byte first, the value 1
  // is stored as 0x00, 0x01 and read back as 0x0100 = 256.
  const std::array faults{
      Fault{"slices laid out by tile",
            failure_of([](const Binding& b, auto v) { return packed_by_tile(b, v); }),
            " from the image, expected "},
      Fault{"tile passed as the logical tile",
            failure_of([](const Binding& b, auto v) { return packed_with_tile_as_logical(b, v); }),
            " from the image, expected "},
      Fault{"high byte first",
            failure_of([](const Binding& b, auto v) { return packed_high_byte_first(b, v); }),
            "read 256 from the image, expected 1"},
      Fault{"an empty image",
            failure_of([](const Binding& b, auto v) { return packed_empty(b, v); }),
            " bytes long, expected "},
  };
  for (const Fault& fault : faults) {
    // A faulty packer that the test lets pass is a failure of this check.
    runner::check(fault.failure.has_value(), std::string(fault.label) + ": the test passed");
    runner::check(fault.failure->find(fault.expected_part) != std::string::npos,
                  std::string(fault.label) + ": unexpected failure '" + *fault.failure + "'");
  }

  // An error from the packer must end the test with that same error, not with a check failure.
  const Result<void> with_error = tests::check_binding_values_follow_logical_slice_order(
      [](const Binding& b, auto v) { return packed_failing(b, v); });
  runner::check(!with_error && with_error.error().message() == "packer out of order",
                "an error from the packer did not end the test with that error");
  // The real packer must also pass the randomized form of the test.
  runner::check(tests::randomized_binding_values_follow_logical_slice_order().has_value(),
                "the test fails against the real packer");
}

// The test table, built at compile time from the generated entries.
constexpr auto kTable = runner::sorted_tests({
#include "checks/binding_checks_table.inc"
});

}  // namespace
}  // namespace checks

// The runner's result is the process's exit status.
int main(int argc, char** argv) {
  return runner::run(checks::kTable, argc, argv);
}
