// A test executable of tests written as a user of the runner writes them with its authoring aids:
// tests that require their process to end in a given way (death tests), beside those that come to
// another end, for the runner's checks of how each is judged.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runner/run.hpp"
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

}  // namespace

constexpr auto kTable = runner::sorted_tests({
#include "checks/authoring_fixture_table.inc"
});

}  // namespace author

int main(int argc, char** argv) {
  return runner::run(author::kTable, argc, argv);
}
