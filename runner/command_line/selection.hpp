// Which tests of a table a command line selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/command_line/layer.hpp"
#include "runner/command_line/options.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// Whether `name` matches any of `patterns`: contains one, or with `exact` equals one.
[[nodiscard]] bool matches_any(std::string_view name, std::span<const std::string> patterns,
                               bool exact);

/// The selected tests in table order, and how many the selection left out.
struct Selection {
  std::vector<const TestCase*> tests;
  std::size_t filtered_out = 0;
};

/// Selects by filters, skips and the ignored mode. With exact filters each name is looked up by
/// bisection over the sorted table; a name given twice is selected once.
[[nodiscard]] Selection select_tests(std::span<const TestCase> table, const Options& options);

/// The 64-bit FNV-1a hash of the bytes of `name`: offset basis 14695981039346656037, prime
/// 1099511628211, each byte taken as unsigned; the same on every platform and standard library.
[[nodiscard]] constexpr std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  return hash;
}

/// The `partition.index`-th of `partition.count` shares of `tests`, in their order. Split by
/// count: each `count`-th test from the `index`-th on, so that the shares differ in size by one
/// test at most; dealt in turn rather than cut in runs, so that neighbouring tests, often alike in
/// cost, spread over the shares. Split by hash: each test whose name_hash() mod `count` is
/// `index` - 1, so that a test's share depends on its name alone. Either way the shares are
/// disjoint and hold every test once together.
[[nodiscard]] std::vector<const TestCase*> share_of(std::span<const TestCase* const> tests,
                                                    Partition partition);

}  // namespace runner
