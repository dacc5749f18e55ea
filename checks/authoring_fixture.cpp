// A test executable of tests written as a user of the runner writes them with its authoring aids,
// for the runner's checks of how each is run and judged: tests that require their process to end
// in a given way (death tests) beside those that come to another end, tests that take a fixture,
// and table-driven tests, a test per row.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "runner/line_output.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/testing.hpp"

namespace author {
namespace {

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void aborts_as_required() {
  std::abort();
}

SELFTEST_TEST(.required_end = runner::exited_with(3))
void exits_3_as_required() {
  std::exit(3);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_returns() {}

/// A process that ends with status 0 by exit() before the test returns is not a test that returns.
SELFTEST_TEST(.required_end = runner::exited_with(0))
void requires_exit_0_but_returns() {}

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_is_terminated() {
  std::raise(SIGTERM);
}

SELFTEST_TEST(.required_end = runner::exited_with(3))
void requires_exit_3_but_exits_4() {
  std::exit(4);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

/// A check that fails before the required end is the test's failure, whatever end follows.
SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_fails_a_check_first() {
  SELFTEST_CHECK(1 + 1 == 3);
  std::abort();
}

/// So is a check that fails on a thread of the test's.
SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_a_thread_fails_a_check_first() {
  std::thread([] { SELFTEST_CHECK(2 + 2 == 5); }).join();
  std::abort();
}

/// Nor may a check that fails where a throw would become std::terminate's abort, or be swallowed.
struct FailsItsTearDown {
  FailsItsTearDown() = default;
  FailsItsTearDown(const FailsItsTearDown&) = delete;
  FailsItsTearDown& operator=(const FailsItsTearDown&) = delete;
  ~FailsItsTearDown() { SELFTEST_CHECK(3 * 3 == 10); }
};

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_its_tear_down_fails_a_check(FailsItsTearDown& /*fixture*/) {}

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_fails_a_check_in_a_noexcept_function() {
  []() noexcept { SELFTEST_CHECK(4 * 4 == 17); }();
  std::abort();
}

SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_a_require_it_swallows_fails() {
  try {
    SELFTEST_REQUIRE(5 * 5 == 26);
  } catch (...) {  // NOLINT(bugprone-empty-catch): swallows the check, as code under test may
  }
  std::abort();
}

SELFTEST_TEST(.required_end = runner::exited_with(0))
void exits_0_as_required() {
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

/// Its record cannot reach the runner; its process's own end must not read as exit(0).
SELFTEST_TEST(.required_end = runner::exited_with(0))
void requires_exit_0_but_returns_with_its_record_lost() {
  close_range(3, ~0U, 0);
}

#if defined(SELFTEST_ADDRESS_SANITIZER)
/// Under the build's abort_on_error, the sanitizer ends the process by SIGABRT.
SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void requires_an_abort_but_a_sanitizer_reports() {
  volatile char* bytes = new char[4];
  bytes[4] = 1;
  delete[] bytes;
  std::abort();
}
#endif

/// The required end does not excuse what the test leaves behind.
SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void aborts_as_required_leaving_a_helper() {
  const pid_t helper = fork();
  if (helper == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::fprintf(stderr, "started helper %d\n", helper);
  std::abort();
}

/// Says on the test's output, through the runner, where each step of a test with a fixture runs.
void say(std::string_view step) {
  runner::write_line(std::string(step) + " in process " + std::to_string(getpid()));
}

/// A fixture whose set-up and tear-down say where they run.
struct Scratch {
  Scratch() { say("set up"); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { say("torn down"); }
  int uses = 0;
};

SELFTEST_TEST()
void takes_a_fixture(Scratch& scratch) {
  ++scratch.uses;
  say("body");
}

/// The tear-down runs after a failed SELFTEST_REQUIRE too.
SELFTEST_TEST()
void takes_a_fixture_and_fails(Scratch& scratch) {
  say("body");
  SELFTEST_REQUIRE(scratch.uses == 1);
}

struct SplitCase {
  std::string_view name;
  std::string_view text;
  std::size_t fields;
};

/// The second row is wrong on purpose: it fails, and hides neither row beside it.
constexpr std::array kSplitCases{
    SplitCase{"empty", "", 1},
    SplitCase{"wrong_count", "a,b", 3},
    SplitCase{"two_commas", "a,,b", 3},
};

SELFTEST_TEST(.rows = kSplitCases)
void counts_fields(const SplitCase& row) {
  SELFTEST_REQUIRE(std::ranges::count(row.text, ',') + 1 == static_cast<long>(row.fields));
}

/// Rows without a name of their own are named by their index; each gets a fixture of its own.
constexpr int kSquares[] = {0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100};

SELFTEST_TEST(.rows = kSquares)
void squares_with_a_fixture(Scratch& scratch, const int& square) {
  SELFTEST_REQUIRE(scratch.uses == 0);
  ++scratch.uses;
  int root = 0;
  while (root * root < square) {
    ++root;
  }
  SELFTEST_REQUIRE(root * root == square);
}

}  // namespace

constexpr auto kTable = runner::sorted_tests({
#include "checks/authoring_fixture_table.inc"
});

}  // namespace author

int main(int argc, char** argv) {
  return runner::run(author::kTable, argc, argv);
}
