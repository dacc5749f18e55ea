// A test executable whose tests end in every way a test can end (a crash, an abort, an exit, a
// hang, a sanitizer's report), beside tests that pass and fail, for the runner's own tests.
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/sanitizers.hpp"
#include "runner/test_table.hpp"

namespace crash {
namespace {

SELFTEST_TEST()
void passes() {}

SELFTEST_TEST()
void fails() {
  runner::fail("crash fixture check failed");
}

SELFTEST_TEST()
void aborts() {
  std::abort();
}

SELFTEST_TEST()
void dereferences_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

SELFTEST_TEST()
void exits_0() {
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

SELFTEST_TEST()
void exits_3() {
  std::exit(3);  // NOLINT(concurrency-mt-unsafe): ends its process on purpose, one thread
}

SELFTEST_TEST()
void quick_exits() {
  std::quick_exit(0);
}

SELFTEST_TEST()
void underscore_exits() {
  std::_Exit(0);
}

/// Prints its process id through --nocapture's standard error, so that a test of an interrupted
/// run can see the child end; then never finishes.
SELFTEST_TEST()
void hangs() {
  const std::string line = "hanging in process " + std::to_string(getpid()) + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

SELFTEST_TEST()
void writes_everywhere() {
  std::printf("printf to stdout\n");
  std::cout << "std::cout to stdout" << std::endl;
  constexpr std::string_view kRaw = "write(2) to stdout\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, kRaw.data(), kRaw.size());
  std::cerr << "std::cerr to stderr\n";
  std::fprintf(stderr, "fprintf to stderr\n");
}

SELFTEST_TEST()
void writes_then_aborts() {
  writes_everywhere();
  std::printf("last words without a line break");
  std::abort();
}

#if defined(SELFTEST_ADDRESS_SANITIZER)
volatile std::size_t one_past_the_end = 8;
char* volatile escaped = nullptr;  // keeps the compiler from removing the array
#endif

#if defined(SELFTEST_ADDRESS_SANITIZER) || defined(SELFTEST_THREAD_SANITIZER)
/// A fault that the build's sanitizer reports.
SELFTEST_TEST()
void sanitizer_reports() {
#if defined(SELFTEST_ADDRESS_SANITIZER)
  escaped = new char[8];
  // One past the end, through memset, which AddressSanitizer checks (UndefinedBehaviorSanitizer
  // would catch a plain store first).
  std::memset(escaped, 0, one_past_the_end + 1);
  delete[] escaped;
#else
  int shared = 0;
  std::thread writer([&] { shared = 1; });  // a race ThreadSanitizer reports, then halts
  shared = 2;
  writer.join();
#endif
}
#endif

#if defined(SELFTEST_ADDRESS_SANITIZER)
int* volatile leaked = nullptr;

SELFTEST_TEST()
void leaks() {
  // On a thread of its own, so that no stale copy of the pointer on this thread's stack or in its
  // registers can keep the array reachable when LeakSanitizer looks.
  std::thread([] {
    leaked = new int[32];
    leaked = nullptr;  // LeakSanitizer finds the array unreachable
  }).join();
}
#endif

constexpr auto kTable = runner::sorted_tests({
#include "checks/crash_fixture_table.inc"
});

}  // namespace
}  // namespace crash

int main(int argc, char** argv) {
  return runner::run(crash::kTable, argc, argv);
}
