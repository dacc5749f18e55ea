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

#include "checks/crash_fixture_locations.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"

namespace crash {
namespace {

void passes() {}

void fails() {
  runner::fail("crash fixture check failed");
}

void aborts() {
  std::abort();
}

void dereferences_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void exits_0() {
  std::exit(0);
}

void exits_3() {
  std::exit(3);
}

void quick_exits() {
  std::quick_exit(0);
}

void underscore_exits() {
  std::_Exit(0);
}

/// Prints its process id through --nocapture's standard error, so that a test of an interrupted
/// run can see the child end; then never finishes.
void hangs() {
  const std::string line = "hanging in process " + std::to_string(getpid()) + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void writes_everywhere() {
  std::printf("printf to stdout\n");
  std::cout << "std::cout to stdout" << std::endl;
  constexpr std::string_view kRaw = "write(2) to stdout\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, kRaw.data(), kRaw.size());
  std::cerr << "std::cerr to stderr\n";
  std::fprintf(stderr, "fprintf to stderr\n");
}

void writes_then_aborts() {
  writes_everywhere();
  std::printf("last words without a line break");
  std::abort();
}

#if defined(__SANITIZE_ADDRESS__)
volatile std::size_t one_past_the_end = 8;
char* volatile escaped = nullptr;  // keeps the compiler from removing the array
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/// A fault that the build's sanitizer reports.
void sanitizer_reports() {
#if defined(__SANITIZE_ADDRESS__)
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

#if defined(__SANITIZE_ADDRESS__)
int* volatile leaked = nullptr;

void leaks() {
  // On a thread of its own, so that no stale copy of the pointer on this thread's stack or in its
  // registers can keep the array reachable when LeakSanitizer looks.
  std::thread([] {
    leaked = new int[32];
    leaked = nullptr;  // LeakSanitizer finds the array unreachable
  }).join();
}
#endif

constexpr std::array kTable {
  runner::TestCase{.name = "crash::aborts",
                   .run = runner::test_function<&aborts>,
                   .location = test_locations::aborts},
      runner::TestCase{.name = "crash::dereferences_null",
                       .run = runner::test_function<&dereferences_null>,
                       .location = test_locations::dereferences_null},
      runner::TestCase{.name = "crash::exits_0",
                       .run = runner::test_function<&exits_0>,
                       .location = test_locations::exits_0},
      runner::TestCase{.name = "crash::exits_3",
                       .run = runner::test_function<&exits_3>,
                       .location = test_locations::exits_3},
      runner::TestCase{.name = "crash::fails",
                       .run = runner::test_function<&fails>,
                       .location = test_locations::fails},
      runner::TestCase{.name = "crash::hangs",
                       .run = runner::test_function<&hangs>,
                       .location = test_locations::hangs},
#if defined(__SANITIZE_ADDRESS__)
      runner::TestCase{.name = "crash::leaks",
                       .run = runner::test_function<&leaks>,
                       .location = test_locations::leaks},
#endif
      runner::TestCase{.name = "crash::passes",
                       .run = runner::test_function<&passes>,
                       .location = test_locations::passes},
      runner::TestCase{.name = "crash::quick_exits",
                       .run = runner::test_function<&quick_exits>,
                       .location = test_locations::quick_exits},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      runner::TestCase{.name = "crash::sanitizer_reports",
                       .run = runner::test_function<&sanitizer_reports>,
                       .location = test_locations::sanitizer_reports},
#endif
      runner::TestCase{.name = "crash::underscore_exits",
                       .run = runner::test_function<&underscore_exits>,
                       .location = test_locations::underscore_exits},
      runner::TestCase{.name = "crash::writes_everywhere",
                       .run = runner::test_function<&writes_everywhere>,
                       .location = test_locations::writes_everywhere},
      runner::TestCase{.name = "crash::writes_then_aborts",
                       .run = runner::test_function<&writes_then_aborts>,
                       .location = test_locations::writes_then_aborts},
};
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace crash

int main(int argc, char** argv) {
  return runner::run(crash::kTable, argc, argv);
}
