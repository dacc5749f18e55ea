#include "runner/check.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runner/line_output.hpp"

namespace runner {
namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// `message` behind the base name and line of `where`: "shape_checks.cpp:41: ...".
std::string placed(std::string_view message, std::source_location where) {
  std::string text(base_name(where.file_name()));
  text += ':';
  text += std::to_string(where.line());
  text += ": ";
  text += message;
  return text;
}

/// The first check that failed and let the running test go on, on the thread of its body. A plain
/// pointer: a thread_local with a destructor is registered with the C library at its first use in
/// each thread, which a test's forked process would pay for in every test.
thread_local std::string* t_first_recorded_failure = nullptr;

/// Whether this thread runs a test's body (between start_recording_checks and
/// end_recording_checks).
thread_local bool t_runs_a_body = false;

/// The first check that failed on a thread that runs no test's body: one that the test started.
/// It fails the next body to end, which in a test's own process is that test's; it is never
/// lost, so that a failed check can make no test pass.
std::mutex g_unowned_mutex;
std::optional<std::string> g_first_unowned_failure;

/// Set while a test runs whose failed checks stop it rather than let it go on.
std::atomic<detail::StopProcess> g_stop_process{nullptr};

/// Written before each recorded failure, which the test's report then shows in its place; the
/// line that fails the test at its end is the first one alone.
constexpr std::string_view kGoesOn = "(the test goes on) ";

/// Where a test's failed checks stop its process: writes `text` and ends the process through the
/// stop, which returns only where it cannot (a copy of the test's process). Not a throw: a
/// destructor, a noexcept function or a catch (...) between the check and the test's body would
/// turn it into std::terminate, an abort, or nothing.
void stop_here_if_asked(const std::string& text) {
  if (const detail::StopProcess stop = g_stop_process.load()) {
    write_line(text);
    stop(text);
  }
}

}  // namespace

void fail(std::string_view message, std::source_location where) {
  std::string text = placed(message, where);
  stop_here_if_asked(text);
  throw CheckFailure(std::move(text));
}

void record_failure(std::string_view message, std::source_location where) {
  std::string text = placed(message, where);
  stop_here_if_asked(text);
  write_line(std::string(kGoesOn) + text);
  if (!t_runs_a_body) {
    const std::scoped_lock lock(g_unowned_mutex);
    if (!g_first_unowned_failure) {
      g_first_unowned_failure = std::move(text);
    }
  } else if (t_first_recorded_failure == nullptr) {
    t_first_recorded_failure = new std::string(std::move(text));
  }
}

namespace detail {

void start_recording_checks(StopProcess stop) noexcept {
  delete std::exchange(t_first_recorded_failure, nullptr);
  g_stop_process = stop;
  t_runs_a_body = true;
}

void stop_process_on_failure(StopProcess stop) noexcept {
  g_stop_process = stop;
}

void end_recording_checks() {
  t_runs_a_body = false;
  std::optional<std::string> first;
  if (const std::unique_ptr<std::string> own{std::exchange(t_first_recorded_failure, nullptr)}) {
    first = std::move(*own);
  } else {
    const std::scoped_lock lock(g_unowned_mutex);
    first = std::exchange(g_first_unowned_failure, std::nullopt);
  }
  if (first) {
    throw CheckFailure(std::move(*first));
  }
}

}  // namespace detail

void require_outcome(bool succeeded, bool success_expected, std::string_view call,
                     std::source_location where) {
  if (succeeded == success_expected) {
    return;
  }
  std::string message = "expected ";
  message += call;
  message += success_expected ? " to succeed, but it failed" : " to fail, but it succeeded";
  fail(message, where);
}

}  // namespace runner
