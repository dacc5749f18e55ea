// What a test harness sets in the runner's environment (Bazel's test protocol), and how it meets
// the command line: the environment fills in only what the options leave unsaid.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"
#include "runner/command_line/layer.hpp"
#include "runner/command_line/options.hpp"

namespace runner {

/// The value of an environment variable, or none where it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// What the runner does for the harness besides the options, each set only where its variable
/// is.
/// The variables of a test harness that are the runner's alone: a test's process starts without
/// them, so that a runner the test starts in turn does not take the outer run's shard, report
/// file or premature exit file for its own (TEST_TMPDIR stays, as TMPDIR, for the tests' files).
inline constexpr std::array<std::string_view, 7> kHarnessVariables{
    "TEST_TOTAL_SHARDS",          "TEST_SHARD_INDEX",
    "TEST_SHARD_STATUS_FILE",     "XML_OUTPUT_FILE",
    "TESTBRIDGE_TEST_ONLY",       "TEST_PREMATURE_EXIT_FILE",
    "TEST_UNDECLARED_OUTPUTS_DIR"};

struct HarnessDuties {
  std::optional<std::string> shard_status_file;    ///< touched: the runner shards as asked
  std::optional<std::string> premature_exit_file;  ///< made at the start, removed at an orderly end
  std::optional<std::string> temporary_directory;  ///< TMPDIR for the runner and its tests
};

/// Reads TEST_TOTAL_SHARDS with TEST_SHARD_INDEX, XML_OUTPUT_FILE, TESTBRIDGE_TEST_ONLY and
/// TEST_UNDECLARED_OUTPUTS_DIR into `options` where the command line said nothing of theirs, and
/// TEST_SHARD_STATUS_FILE, TEST_PREMATURE_EXIT_FILE and TEST_TMPDIR into the duties;
/// `program` names the JSON Lines file in TEST_UNDECLARED_OUTPUTS_DIR. A value that cannot be
/// used (a shard index past the count) is an error, as a bad option is. With none of the
/// variables set, `options` is left as it is and there is no duty.
[[nodiscard]] base::Result<HarnessDuties> apply_test_environment(Options& options,
                                                                 std::string_view program,
                                                                 const EnvironmentLookup& lookup);

}  // namespace runner
