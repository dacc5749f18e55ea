// A program whose one test leaves a helper running, for the Bazel road: the runner fails the test
// for the leak, inside Bazel's sandbox too, and names it in the JUnit file that Bazel asks for.
#include <unistd.h>

#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace leak {
namespace {

SELFTEST_TEST()
void leaves_a_helper_running() {
  const pid_t helper = fork();
  if (helper == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  runner::check(helper > 0, "cannot start the helper");
}

constexpr auto kTable = runner::sorted_tests({
#include "bazel/leak_fixture_table.inc"
});

}  // namespace
}  // namespace leak

int main(int argc, char** argv) {
  return runner::run(leak::kTable, argc, argv);
}
