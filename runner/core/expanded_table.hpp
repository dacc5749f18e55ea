// A test table as a run sees it: each table-driven test replaced by its rows, a test each.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <vector>

#include "runner/core/layer.hpp"
#include "runner/test_case.hpp"

namespace runner {

/// `table` with each table-driven test replaced, in its place, by one entry per row, named
/// "TEST/ROW" and sorted by name, so that the whole stays in name order. A table without such a
/// test is used as it is, with nothing copied.
class ExpandedTable {
 public:
  explicit ExpandedTable(std::span<const TestCase> table);
  ExpandedTable(const ExpandedTable&) = delete;
  ExpandedTable& operator=(const ExpandedTable&) = delete;

  [[nodiscard]] std::span<const TestCase> tests() const { return tests_; }

 private:
  std::deque<std::string> names_;  ///< the rows' names; a deque keeps each in place as it grows
  std::vector<TestCase> expanded_;
  std::span<const TestCase> tests_;
};

}  // namespace runner
