// Which tests of a table a command line selects.
#pragma once

#include <cstddef>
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

/// The `partition.index`-th of `partition.count` shares of `tests`: each `count`-th test from the
/// `index`-th on, so that the shares are disjoint, hold every test once together, and differ in
/// size by one test at most. Dealt in turn rather than cut in runs, so that neighbouring tests,
/// often alike in cost, spread over the shares.
[[nodiscard]] std::vector<const TestCase*> share_of(std::span<const TestCase* const> tests,
                                                    Partition partition);

}  // namespace runner
