/*
 * Turns a test table and the options into the tests to run. select_tests gathers candidates by the
 * filters, then drops any that a skip matches, or that is not ignored when only ignored tests are
 * asked for. share_of then picks one partition share from that result, keeping its order.
 */
#include "runner/command_line/selection.hpp"

#include <algorithm>

namespace runner {

bool matches_any(std::string_view name, std::span<const std::string> patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    // With substring matching an empty pattern is found in every name.
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

Selection select_tests(std::span<const TestCase> table, const Options& options) {
  std::vector<const TestCase*> candidates;
  if (options.filters.empty()) {
    for (const TestCase& test : table) {
      candidates.push_back(&test);
    }
  } else if (options.exact) {
    for (const std::string& filter : options.filters) {
      // Bisection by name needs the table sorted by name; a filter equal to no name adds nothing.
      const auto found =
          std::ranges::lower_bound(table, std::string_view(filter), {}, &TestCase::name);
      if (found != table.end() && found->name == filter) {
        candidates.push_back(&*found);
      }
    }
    // Back to table order, each test once.
    std::ranges::sort(candidates);
    // Pointers into one span compare in table order, so after sorting, duplicates sit together for
    // unique to drop.
    candidates.erase(std::ranges::unique(candidates).begin(), candidates.end());
  } else {
    for (const TestCase& test : table) {
      if (matches_any(test.name, options.filters, false)) {
        candidates.push_back(&test);
      }
    }
  }

  Selection selection;
  for (const TestCase* test : candidates) {
    // Skips follow the same exact setting as the filters.
    const bool skipped = matches_any(test->name, options.skips, options.exact);
    const bool wrong_kind = options.ignored == IgnoredTests::only && !test->ignored;
    if (!skipped && !wrong_kind) {
      selection.tests.push_back(test);
    }
  }
  // Counts every test not selected, whether no filter matched it or a skip or the ignored mode
  // dropped it.
  selection.filtered_out = table.size() - selection.tests.size();
  return selection;
}

std::vector<const TestCase*> share_of(std::span<const TestCase* const> tests, Partition partition) {
  std::vector<const TestCase*> share;
  // An index of 0 or past the count gives an empty share.
  if (partition.count == 0 || partition.index == 0 || partition.index > partition.count) {
    return share;
  }
  if (partition.split == PartitionSplit::hash) {
    for (const TestCase* test : tests) {
      if (name_hash(test->name) % partition.count == partition.index - 1) {
        share.push_back(test);
      }
    }
    return share;
  }
  // Example: K=2, N=3 over 7 tests takes positions 1 and 4.
  for (std::size_t i = partition.index - 1; i < tests.size(); i += partition.count) {
    share.push_back(tests[i]);
  }
  return share;
}

}  // namespace runner
