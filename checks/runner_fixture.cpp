// A test executable whose tests pass, fail, err, throw and are ignored, for the runner's own tests.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "checks/runner_fixture_locations.hpp"
#include "result/result.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"
#include "runner/test_output.hpp"

namespace fixture {
namespace {

void awkward_output() {
  runner::write_line("quote \" backslash \\ <tag> & 'apostrophe' ]]> tab\tbell\x07 escape\x1b");
  runner::fail("invalid UTF-8 \xff\xc3( overlong \xc0\xaf end");
}
void fails() {
  runner::fail("fixture check failed");
}
void passes() {
  runner::write_line("passing test output");
}
void throws() {
  throw std::runtime_error("boom");
}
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
[[maybe_unused]] const bool made_before_main = (shared_arrivals(), true);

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

// Each test function is named as its test, so that listings can point at the name.
void expected_failure() {
  fails();
}
void ignored() {
  passes();
}
void unexpected_pass() {
  passes();
}
void rendezvous_1() {
  rendezvous();
}
void rendezvous_2() {
  rendezvous();
}

constexpr std::array kTable{
    runner::TestCase{.name = "fixture::awkward_output",
                     .run = runner::test_function<&awkward_output>,
                     .location = test_locations::awkward_output},
    runner::TestCase{.name = "fixture::expected_failure",
                     .run = runner::test_function<&expected_failure>,
                     .location = test_locations::expected_failure,
                     .should_fail = true},
    runner::TestCase{.name = "fixture::fails",
                     .run = runner::test_function<&fails>,
                     .location = test_locations::fails},
    runner::TestCase{.name = "fixture::ignored",
                     .run = runner::test_function<&ignored>,
                     .location = test_locations::ignored,
                     .ignored = true,
                     .ignore_reason = "needs an accelerator"},
    runner::TestCase{.name = "fixture::passes",
                     .run = runner::test_function<&passes>,
                     .location = test_locations::passes},
    runner::TestCase{.name = "fixture::rendezvous_1",
                     .run = runner::test_function<&rendezvous_1>,
                     .location = test_locations::rendezvous_1},
    runner::TestCase{.name = "fixture::rendezvous_2",
                     .run = runner::test_function<&rendezvous_2>,
                     .location = test_locations::rendezvous_2},
    runner::TestCase{.name = "fixture::returns_error",
                     .run = runner::test_function<&returns_error>,
                     .location = test_locations::returns_error},
    runner::TestCase{.name = "fixture::throws",
                     .run = runner::test_function<&throws>,
                     .location = test_locations::throws},
    runner::TestCase{.name = "fixture::unexpected_pass",
                     .run = runner::test_function<&unexpected_pass>,
                     .location = test_locations::unexpected_pass,
                     .should_fail = true},
};
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace fixture

int main(int argc, char** argv) {
  return runner::run(fixture::kTable, argc, argv);
}
