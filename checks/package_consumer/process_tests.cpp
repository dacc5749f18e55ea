// textkit's tests that end badly on purpose: a crash, a hang and a helper process left running.
// Each fails alone; the others run on.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runner/testing.hpp"

namespace textkit_tests::process {

SELFTEST_TEST()
void crashes() {
  std::abort();
}

SELFTEST_TEST()
void hangs() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

SELFTEST_TEST()
void leaves_a_helper_running() {
  // The shell ends at once; `sleep` outlives it and the test.
  SELFTEST_REQUIRE(std::system("sleep 300 &") == 0);
}

}  // namespace textkit_tests::process
