// A test executable whose tests pass, fail, err, throw and are ignored, for the runner's own tests.
#include <array>
#include <atomic>
#include <chrono>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "result/result.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"
#include "runner/test_function.hpp"
#include "runner/test_output.hpp"

namespace fixture {
namespace {

const std::source_location here = std::source_location::current();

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

/// Passes only while another test runs beside it on a second worker thread.
void rendezvous() {
  static std::atomic<int> arrived{0};
  ++arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load() < 2) {
    runner::check(std::chrono::steady_clock::now() < deadline, "no other test ran beside this one");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

constexpr std::array kTable{
    runner::TestCase{.name = "fixture::awkward_output",
                     .run = runner::test_function<&awkward_output>,
                     .location = &here},
    runner::TestCase{.name = "fixture::expected_failure",
                     .run = runner::test_function<&fails>,
                     .location = &here,
                     .should_fail = true},
    runner::TestCase{
        .name = "fixture::fails", .run = runner::test_function<&fails>, .location = &here},
    runner::TestCase{.name = "fixture::ignored",
                     .run = runner::test_function<&passes>,
                     .location = &here,
                     .ignored = true,
                     .ignore_reason = "needs an accelerator"},
    runner::TestCase{
        .name = "fixture::passes", .run = runner::test_function<&passes>, .location = &here},
    runner::TestCase{.name = "fixture::rendezvous_1",
                     .run = runner::test_function<&rendezvous>,
                     .location = &here},
    runner::TestCase{.name = "fixture::rendezvous_2",
                     .run = runner::test_function<&rendezvous>,
                     .location = &here},
    runner::TestCase{.name = "fixture::returns_error",
                     .run = runner::test_function<&returns_error>,
                     .location = &here},
    runner::TestCase{
        .name = "fixture::throws", .run = runner::test_function<&throws>, .location = &here},
    runner::TestCase{.name = "fixture::unexpected_pass",
                     .run = runner::test_function<&passes>,
                     .location = &here,
                     .should_fail = true},
};
static_assert(runner::is_sorted_by_name(kTable));

}  // namespace
}  // namespace fixture

int main(int argc, char** argv) {
  return runner::run(fixture::kTable, argc, argv);
}
