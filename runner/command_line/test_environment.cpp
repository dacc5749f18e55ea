#include "runner/command_line/test_environment.hpp"

#include <charconv>

namespace runner {
namespace {

using base::Error;
using base::Result;

/// A set variable's value, or none where it is unset or empty (Bazel leaves some empty).
std::optional<std::string> value_of(const EnvironmentLookup& lookup, std::string_view name) {
  std::optional<std::string> value = lookup(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

/// `text` as a whole number from `low` to `high`, or an error naming the variable.
Result<unsigned> whole_number(std::string_view name, std::string_view text, unsigned low,
                              unsigned high) {
  unsigned number = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (status != std::errc() || end != text.data() + text.size() || number < low || number > high) {
    return std::unexpected(Error("invalid value '" + std::string(text) + "' of " +
                                 std::string(name) + " in the environment: expected a whole " +
                                 "number from " + std::to_string(low) + " to " +
                                 std::to_string(high)));
  }
  return number;
}

/// The share that TEST_TOTAL_SHARDS and TEST_SHARD_INDEX (from 0) name, if they are set.
Result<std::optional<Partition>> shard_of(const EnvironmentLookup& lookup) {
  const std::optional<std::string> total = value_of(lookup, "TEST_TOTAL_SHARDS");
  const std::optional<std::string> index = value_of(lookup, "TEST_SHARD_INDEX");
  if (!total && !index) {
    return std::nullopt;
  }
  if (!total || !index) {
    return std::unexpected(Error(std::string(total ? "TEST_TOTAL_SHARDS" : "TEST_SHARD_INDEX") +
                                 " is set in the environment without " +
                                 (total ? "TEST_SHARD_INDEX" : "TEST_TOTAL_SHARDS")));
  }
  const Result<unsigned> count = whole_number("TEST_TOTAL_SHARDS", *total, 1, kMaxCount);
  if (!count) {
    return std::unexpected(count.error());
  }
  const Result<unsigned> from_zero = whole_number("TEST_SHARD_INDEX", *index, 0, *count - 1);
  if (!from_zero) {
    return std::unexpected(from_zero.error());
  }
  return Partition{.index = *from_zero + 1, .count = *count, .split = PartitionSplit::count};
}

}  // namespace

Result<HarnessDuties> apply_test_environment(Options& options, std::string_view program,
                                             const EnvironmentLookup& lookup) {
  HarnessDuties duties;
  Result<std::optional<Partition>> shard = shard_of(lookup);
  if (!shard) {
    return std::unexpected(shard.error());
  }
  // A --partition given wins; the runner then does not shard as Bazel asks, and does not say it
  // does.
  if (const std::optional<Partition>& asked = *shard; asked.has_value() && !options.partition) {
    options.partition = *asked;
    duties.shard_status_file = value_of(lookup, "TEST_SHARD_STATUS_FILE");
  }
  // A listing writes no report.
  if (!options.junit_path && !options.list) {
    options.junit_path = value_of(lookup, "XML_OUTPUT_FILE");
  }
  if (!options.json_path && !options.list) {
    if (const std::optional<std::string> outputs =
            value_of(lookup, "TEST_UNDECLARED_OUTPUTS_DIR")) {
      const std::string_view name = program.substr(program.rfind('/') + 1);
      options.json_path = *outputs + "/" + std::string(name.empty() ? "selftest" : name) + ".jsonl";
    }
  }
  if (options.filters.empty()) {
    if (std::optional<std::string> filter = value_of(lookup, "TESTBRIDGE_TEST_ONLY")) {
      options.filters.push_back(std::move(*filter));
    }
  }
  duties.premature_exit_file = value_of(lookup, "TEST_PREMATURE_EXIT_FILE");
  duties.temporary_directory = value_of(lookup, "TEST_TMPDIR");
  return duties;
}

}  // namespace runner
