// A test executable whose tests pass, fail, err, throw and are ignored, for the runner's own tests.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "result/result.hpp"
#include "runner/check.hpp"
#include "runner/line_output.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace fixture {
namespace {

SELFTEST_TEST()
void awkward_output() {
  runner::write_line("quote \" backslash \\ <tag> & 'apostrophe' ]]> tab\tbell\x07 escape\x1b");
  runner::fail("invalid UTF-8 \xff\xc3( overlong \xc0\xaf end");
}
SELFTEST_TEST()
void fails() {
  runner::fail("fixture check failed");
}
SELFTEST_TEST()
void passes() {
  runner::write_line("passing test output");
}
SELFTEST_TEST()
void throws() {
  throw std::runtime_error("boom");
}
SELFTEST_TEST()
base::Result<void> returns_error() {
  return std::unexpected(base::Error("tile 3 is offline"));
}

/// A counter in memory that the runner's children share with it and with each other, made before
/// any test starts, so that tests in separate processes can meet.
std::atomic<int>& shared_arrivals() {
  static std::atomic<int>* const counter = [] {
    void* memory = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    static std::atomic<int> unshared{0};  // meets threads only: the process test then fails
    return memory == MAP_FAILED ? &unshared : new (memory) std::atomic<int>(0);
  }();
  return *counter;
}
[[maybe_unused]] const bool made_before_main = [] {
  shared_arrivals();
  return true;
}();

static_assert(std::atomic<int>::is_always_lock_free, "processes can share only lock-free atomics");

/// Passes only while another test runs beside it, on a second worker thread or in a second
/// process.
void rendezvous() {
  std::atomic<int>& arrived = shared_arrivals();
  ++arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load() < 2) {
    runner::check(std::chrono::steady_clock::now() < deadline, "no other test ran beside this one");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SELFTEST_TEST(.should_fail = true)
void expected_failure() {
  fails();
}
SELFTEST_TEST(.ignored = true, .ignore_reason = "needs an accelerator")
void ignored() {
  passes();
}
SELFTEST_TEST(.should_fail = true)
void unexpected_pass() {
  passes();
}
SELFTEST_TEST()
void rendezvous_1() {
  rendezvous();
}
SELFTEST_TEST()
void rendezvous_2() {
  rendezvous();
}

constexpr auto kTable = runner::sorted_tests({
#include "checks/runner_fixture_table.inc"
});

}  // namespace
}  // namespace fixture

int main(int argc, char** argv) {
  return runner::run(fixture::kTable, argc, argv);
}
