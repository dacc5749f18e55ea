// The checks that show values: what SELFTEST_REQUIRE says for each kind of operand and operator,
// and how a failed SELFTEST_CHECK lets its test go on and then fails it. Judged with runner::check
// alone, so that a fault in these checks cannot pass its own test.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/check.hpp"
#include "runner/core/reporter.hpp"
#include "runner/core/run_test.hpp"
#include "runner/expression.hpp"
#include "runner/line_output.hpp"
#include "runner/run.hpp"
#include "runner/test_table.hpp"

namespace checks {
namespace {

/// A type a stream can show.
struct Streamed {
  int id;
  bool operator==(const Streamed&) const = default;
};
// Gives the text "Streamed#1" that the row for a streamable type expects; without this overload
// its operands would show as "(cannot be shown)", as Opaque's do.
std::ostream& operator<<(std::ostream& out, const Streamed& value) {
  return out << "Streamed#" << value.id;
}

/// A type nothing can show.
struct Opaque {
  int id;
  // The defaulted == is all Opaque offers, so SELFTEST_REQUIRE can compare two of them but cannot
  // show either, and its message shows "(cannot be shown)" for each side.
  bool operator==(const Opaque&) const = default;
};

// The enumerators carry the distinct values 1 and 7, so the row's message "1 == 7" proves that an
// enum is printed by its underlying value.
enum class Colour { red = 1, green = 7 };

/// One SELFTEST_REQUIRE: its body, and the end of the message it stops with (none: it holds).
struct RequireCase {
  std::string_view label;
  void (*body)();
  // Empty when the body must run through without stopping; otherwise only the end is compared,
  // because the message begins with the file and a line number that moves whenever this file is
  // edited.
  std::optional<std::string_view> message_end;
};

// Each body is a lambda with no capture, so it converts to the plain function pointer that the row
// holds.
const RequireCase kRequireCases[] = {
    {"int == int",
     [] {
       const int three = 3;
       SELFTEST_REQUIRE(three == 4);
     },
     "SELFTEST_REQUIRE(three == 4) failed: 3 == 4"},
    {"a size against an unsigned literal",
     [] {
       const std::vector<int> fields{1, 2, 3};
       // A std::size_t against 4u: the message shows the literal as 4, without its suffix.
       SELFTEST_REQUIRE(fields.size() == 4u);
     },
     "SELFTEST_REQUIRE(fields.size() == 4u) failed: 3 == 4"},
    {"!=", [] { SELFTEST_REQUIRE(2 + 2 != 4); }, "SELFTEST_REQUIRE(2 + 2 != 4) failed: 4 != 4"},
    {"<", [] { SELFTEST_REQUIRE(5 < 2); }, "failed: 5 < 2"},
    {"<=", [] { SELFTEST_REQUIRE(5 <= 2); }, "failed: 5 <= 2"},
    {">", [] { SELFTEST_REQUIRE(2 > 5); }, "failed: 2 > 5"},
    {">=", [] { SELFTEST_REQUIRE(2 >= 5); }, "failed: 2 >= 5"},
    {"-1 < 0u compares values, not bit patterns", [] { SELFTEST_REQUIRE(-1 < 0u); }, {}},
    {"-1 > 0u does not hold", [] { SELFTEST_REQUIRE(-1 > 0u); }, "failed: -1 > 0"},
    {"strings quoted, with their quotes escaped",
     [] {
       const std::string text = "ab\"c\n";
       // The expected text has the inner quote and the newline escaped, so the shown value stays
       // on one line and its quotes stay unambiguous.
       SELFTEST_REQUIRE(text == "abd");
     },
     R"(failed: "ab\"c\n" == "abd")"},
    {"characters", [] { SELFTEST_REQUIRE('a' == 'b'); }, "failed: 'a' == 'b'"},
    {"floating point", [] { SELFTEST_REQUIRE(0.5 == 0.25); }, "failed: 0.5 == 0.25"},
    {"a null C string",
     [] {
       const char* none = nullptr;
       // A null const char* is shown as nullptr rather than being read as a C string.
       SELFTEST_REQUIRE(none != nullptr);
     },
     "failed: nullptr != nullptr"},
    {"a type with operator<<", [] { SELFTEST_REQUIRE(Streamed{1} == Streamed{2}); },
     "failed: Streamed#1 == Streamed#2"},
    {"a type that cannot be shown", [] { SELFTEST_REQUIRE(Opaque{1} == Opaque{2}); },
     "failed: (cannot be shown) == (cannot be shown)"},
    {"ranges element by element",
     [] {
       SELFTEST_REQUIRE(std::vector<int>{1, 2} == std::vector<int>{1, 3});
     },
     "failed: {1, 2} == {1, 3}"},
    {"an enum by its value", [] { SELFTEST_REQUIRE(Colour::red == Colour::green); },
     "failed: 1 == 7"},
    {"a lone bool",
     [] {
       const bool ready = false;
       // A lone bool adds no value after "failed", since the only value it can fail with is false.
       SELFTEST_REQUIRE(ready);
     },
     "SELFTEST_REQUIRE(ready) failed"},
    {"a lone value that is not a bool",
     [] {
       const int count = 0;
       // A lone int is judged by its truth but still shown: 0 follows the colon.
       SELFTEST_REQUIRE(count);
     },
     "SELFTEST_REQUIRE(count) failed: 0"},
    {"a comparison that holds", [] { SELFTEST_REQUIRE(std::string("a") < "b"); }, {}},
};

SELFTEST_TEST()
void require_shows_the_expression_and_both_values() {
  for (const RequireCase& row : kRequireCases) {
    // check_failure_of runs the body and gives back the message it stopped with, or nothing when
    // it held.
    const std::optional<std::string> message = runner::check_failure_of(row.body);
    const std::string label(row.label);
    if (!row.message_end) {
      // value_or("") lets the label be built whether or not a message came back; the check fails
      // only when one did.
      runner::check(!message, label + ": stopped with " + message.value_or(""));
      continue;
    }
    runner::check(message.has_value(), label + ": did not stop");
    // Every message starts with this file's name and the line of the require.
    runner::check(message->starts_with("expression_checks.cpp:"),
                  label + ": no file and line: " + *message);
    // Comparing only the end skips the line number that stands between the file name and the text.
    runner::check(message->ends_with(*row.message_end), label + ": " + *message);
  }
}

SELFTEST_TEST()
void require_evaluates_each_operand_once() {
  int left_reads = 0;
  int right_reads = 0;
  const auto message =
      runner::check_failure_of([&] { SELFTEST_REQUIRE(++left_reads == ++right_reads + 1); });
  runner::check(left_reads == 1 && right_reads == 1, "operands read " + std::to_string(left_reads) +
                                                         " and " + std::to_string(right_reads) +
                                                         " times");
  // When nothing stopped, "held" becomes the check's message.
  runner::check(message && message->ends_with("failed: 1 == 2"), message.value_or("held"));
}

// Test bodies that the runner's own run_test runs below, as it runs any test.

void two_checks_fail_and_the_body_goes_on() {
  SELFTEST_CHECK(1 + 1 == 3);
  // This line, written between the checks, shows in the output that the body went on after the
  // first failed check.
  runner::write_line("between the checks");
  SELFTEST_CHECK(std::string("x") == "y");
  runner::write_line("reached the end");
}

void every_check_holds() {
  SELFTEST_CHECK(1 + 1 == 2);
  SELFTEST_CHECK(true);
}

void a_check_fails_then_a_require_stops() {
  SELFTEST_CHECK(1 == 2);
  SELFTEST_REQUIRE(3 == 4);
}

void a_check_fails_on_a_thread_the_test_started() {
  // The thread is joined before the body returns, so its failed check is recorded while this test
  // is still running, and the row below expects that to fail the test.
  std::thread([] { SELFTEST_CHECK(5 == 6); }).join();
}

constexpr runner::TestCase kOnAThread{
    .name = "on_a_thread",
    .run = runner::test_function<&a_check_fails_on_a_thread_the_test_started>};
constexpr runner::TestCase kTwoFail{
    .name = "two_fail", .run = runner::test_function<&two_checks_fail_and_the_body_goes_on>};
constexpr runner::TestCase kAllHold{.name = "all_hold",
                                    .run = runner::test_function<&every_check_holds>};
constexpr runner::TestCase kStopped{
    .name = "stopped", .run = runner::test_function<&a_check_fails_then_a_require_stops>};
// The same body as kTwoFail but with should_fail set: its two failed checks make it pass, as the
// last row expects.
constexpr runner::TestCase kExpectedToFail{
    .name = "expected_to_fail",
    .run = runner::test_function<&two_checks_fail_and_the_body_goes_on>,
    .should_fail = true};

/// One test run by run_test: what it must end with.
struct CheckRun {
  std::string_view label;
  const runner::TestCase* test;
  runner::Outcome outcome;
  std::string_view cause_end;                ///< the end of the cause of a failed test
  std::vector<std::string_view> output_has;  ///< lines its output holds, in this order
};

SELFTEST_TEST()
void failed_checks_let_the_test_go_on_and_fail_it_at_its_end() {
  // In this order on one thread: what the first test recorded must not fail the later ones.
  const CheckRun runs[] = {
      {"two failed checks",
       &kTwoFail,
       runner::Outcome::failed,
       "SELFTEST_CHECK(1 + 1 == 3) failed: 2 == 3",
       {"(the test goes on) expression_checks.cpp:", "SELFTEST_CHECK(1 + 1 == 3) failed: 2 == 3",
        "between the checks", R"(SELFTEST_CHECK(std::string("x") == "y") failed: "x" == "y")",
        "reached the end"}},
      {"every check holds after a failed test", &kAllHold, runner::Outcome::passed, "", {}},
      {"a require after a failed check",
       &kStopped,
       runner::Outcome::failed,
       "SELFTEST_REQUIRE(3 == 4) failed: 3 == 4",
       {"SELFTEST_CHECK(1 == 2) failed: 1 == 2"}},
      {"every check holds after a test stopped with a check recorded",
       &kAllHold,
       runner::Outcome::passed,
       "",
       {}},
      {"a check failed on a thread the test started",
       &kOnAThread,
       runner::Outcome::failed,
       "SELFTEST_CHECK(5 == 6) failed: 5 == 6",
       {"SELFTEST_CHECK(5 == 6) failed: 5 == 6"}},
      {"every check holds after a check failed on another thread",
       &kAllHold,
       runner::Outcome::passed,
       "",
       {}},
      {"failed checks in a test expected to fail",
       &kExpectedToFail,
       runner::Outcome::passed,
       "",
       {}},
  };
  for (const CheckRun& row : runs) {
    // Runs the test as the runner runs any test, with pass_through false; the report gives its
    // outcome, the kind of failure, the cause and the output.
    const runner::TestReport report = runner::run_test(*row.test, /*pass_through=*/false);
    const std::string label = std::string(row.label) + ": ";
    runner::check(report.outcome == row.outcome,
                  label + "the outcome differs; output:\n" + report.output);
    if (row.outcome == runner::Outcome::failed) {
      // Only failed rows have a cause, and it is the first failed check: for two_fail it ends with
      // the 1 + 1 == 3 check, not the string one.
      runner::check(report.failure == runner::FailureKind::check, label + "not a check's failure");
      runner::check(report.cause.starts_with("expression_checks.cpp:") &&
                        report.cause.ends_with(row.cause_end),
                    label + "cause " + report.cause);
    }
    std::size_t from = 0;
    // Each line is searched for from the end of the previous match, so the lines must appear in
    // this order; an empty list checks nothing.
    for (const std::string_view line : row.output_has) {
      const std::size_t at = report.output.find(line, from);
      runner::check(at != std::string::npos,
                    label + "no '" + std::string(line) + "' in order in:\n" + report.output);
      from = at + line.size();
    }
  }
}

// The test table that main runs, built by runner::sorted_tests from the entries that the included
// file lists.
constexpr auto kTable = runner::sorted_tests({
#include "checks/expression_checks_table.inc"
});

}  // namespace
}  // namespace checks

int main(int argc, char** argv) {
  // runner::run's result becomes the program's exit status.
  return runner::run(checks::kTable, argc, argv);
}
