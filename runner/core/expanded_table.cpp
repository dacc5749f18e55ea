#include "runner/core/expanded_table.hpp"

#include <algorithm>
#include <cstddef>

namespace runner {

ExpandedTable::ExpandedTable(std::span<const TestCase> table) : tests_(table) {
  if (std::ranges::none_of(table, [](const TestCase& test) { return test.rows.count != 0; })) {
    return;
  }
  for (const TestCase& test : table) {
    if (test.rows.count == 0) {
      expanded_.push_back(test);
      continue;
    }
    const std::size_t first = expanded_.size();
    for (std::size_t row = 0; row < test.rows.count; ++row) {
      names_.push_back(std::string(test.name) + "/" + std::string(test.rows.name(row)));
      TestCase entry = test;
      entry.name = names_.back();
      entry.row = row;
      expanded_.push_back(entry);
    }
    // A row's name continues its test's after a '/', which sorts before any character a name's
    // next part may hold: the rows stand together where their test stood.
    std::ranges::sort(expanded_.begin() + static_cast<std::ptrdiff_t>(first), expanded_.end(), {},
                      &TestCase::name);
  }
  tests_ = expanded_;
}

}  // namespace runner
