#include "runner/process_executor.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runner/child_process.hpp"
#include "runner/signal_watch.hpp"
#include "runner/test_output.hpp"

// LeakSanitizer's check on demand. Weak, so that it is null in builds without LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

#if defined(__SANITIZE_THREAD__)
namespace {
std::atomic<bool> g_thread_sanitizer_reported{false};
}  // namespace
// ThreadSanitizer calls this hook for every report it prints. A report that does not halt the
// process (halt_on_error=0) must still fail the test that caused it: the child leaves with
// _exit, before ThreadSanitizer's own exit status could tell.
extern "C" void __tsan_on_report(const void* /*report*/) {
  g_thread_sanitizer_reported = true;
}
#endif

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often children are looked for when no signal can wake the runner.
constexpr std::chrono::milliseconds kPollingInterval = 10ms;

/// What a child sends when its test has finished: whether it passed, then the nanoseconds it took.
constexpr std::size_t kRecordSize = 1 + sizeof(std::int64_t);

struct ChildRecord {
  bool passed = false;
  std::chrono::nanoseconds elapsed{};
};

std::optional<ChildRecord> decode_record(const std::string& bytes) {
  if (bytes.size() != kRecordSize || (bytes[0] != 0 && bytes[0] != 1)) {
    return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  std::memcpy(&nanoseconds, bytes.data() + 1, sizeof nanoseconds);
  return ChildRecord{.passed = bytes[0] == 1, .elapsed = std::chrono::nanoseconds(nanoseconds)};
}

/// The whole life of a child: runs the test, lets LeakSanitizer check it, and sends the record.
void run_in_child(const TestCase& test, bool capture, const SignalWatch* watch, int result_fd) {
  if (watch != nullptr) {
    watch->release_in_child();
  }
  if (capture) {
    // Unbuffered, so that what the test printed before a crash has reached the pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  TestReport report = run_test(test, /*pass_through=*/true);
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    write_error_line("test leaked memory (see LeakSanitizer's report above)");
    report.outcome = Outcome::failed;
  }
#if defined(__SANITIZE_THREAD__)
  if (g_thread_sanitizer_reported) {
    write_error_line("test failed: ThreadSanitizer reported it (see above)");
    report.outcome = Outcome::failed;
  }
#endif
  std::fflush(nullptr);
  char record[kRecordSize];
  record[0] = report.outcome == Outcome::passed ? 1 : 0;
  const std::int64_t nanoseconds = report.elapsed.count();
  std::memcpy(record + 1, &nanoseconds, sizeof nanoseconds);
  // A pipe takes a write this small whole.
  while (write(result_fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

struct RunningTest {
  const TestCase* test;
  ChildProcess child;
  Clock::time_point started;
  Clock::time_point next_notice;
  bool timed_out = false;
  int interrupted_by = 0;  ///< the signal that stopped the run while this test ran, or 0

  bool reported = false;  ///< the test's end has been reported; the child may still be leaving

  /// Whether the child has sent its record: its test is over, and it runs only its own exit.
  /// What it wrote before the record is already in its output pipe.
  [[nodiscard]] bool recorded() const { return child.result().size() == kRecordSize; }
};

/// The children still running a test. One that has sent its record is only leaving, and tearing
/// down its memory takes longer than most tests: its test is reported, and the next one started,
/// without waiting for that; the child is reaped when it is gone.
std::size_t busy(const std::vector<RunningTest>& running) {
  return static_cast<std::size_t>(std::ranges::count(running, false, &RunningTest::reported));
}

void append_line(std::string& text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) {
    text += '\n';
  }
  text += line;
  text += '\n';
}

class ProcessExecutor final : public Executor {
 public:
  explicit ProcessExecutor(const ProcessSettings& settings) : settings_(settings) {}

  void execute(TestSchedule& schedule) override {
    // Without a watch (its pipe refused), children are looked for every few milliseconds
    // instead, and an interrupt ends the runner as it would by default, its children with it.
    const base::Result<std::unique_ptr<SignalWatch>> watch = SignalWatch::start();
    SignalWatch* signals = watch ? watch->get() : nullptr;
    std::vector<RunningTest> running;
    int interrupt = 0;
    for (;;) {
      while (interrupt == 0 && busy(running) < settings_.processes) {
        const TestCase* test = schedule.next();
        if (test == nullptr) {
          break;
        }
        start(*test, signals, schedule, running);
      }
      if (running.empty()) {
        return;
      }
      wait_for_events(running, signals);
      const int received = signals != nullptr ? signals->drain() : 0;
      if (received != 0 && interrupt == 0) {
        interrupt = received;
        stop_all(running, schedule, interrupt);
      }
      enforce_timeouts_and_notices(running, schedule);
      finish_ended(running, schedule);
    }
  }

 private:
  /// Starts no further test, and kills the running ones: the run was stopped by `signal`.
  static void stop_all(std::vector<RunningTest>& running, TestSchedule& schedule, int signal) {
    schedule.stop(signal);
    for (RunningTest& entry : running) {
      entry.interrupted_by = signal;
      entry.child.kill();
    }
  }

  /// Kills the tests past their timeout, and reports those still running at each full interval.
  void enforce_timeouts_and_notices(std::vector<RunningTest>& running,
                                    TestSchedule& schedule) const {
    const Clock::time_point now = Clock::now();
    for (RunningTest& entry : running) {
      if (entry.reported) {
        continue;
      }
      if (settings_.timeout && !entry.timed_out && now - entry.started >= *settings_.timeout) {
        entry.timed_out = true;
        entry.child.kill();
      }
      while (now >= entry.next_notice && !entry.timed_out && entry.interrupted_by == 0) {
        schedule.still_running(*entry.test, entry.next_notice - entry.started);
        entry.next_notice += settings_.notice_interval;
      }
    }
  }

  /// Reports each test whose child has sent its record or ended, and forgets the reaped children.
  void finish_ended(std::vector<RunningTest>& running, TestSchedule& schedule) const {
    for (auto entry = running.begin(); entry != running.end();) {
      const std::optional<ProcessEnd> end = entry->child.try_reap();
      if (!entry->reported && (end || entry->recorded())) {
        entry->child.read_available();
        schedule.finished(report_of(*entry, end));
        entry->reported = true;
      }
      entry = end ? running.erase(entry) : std::next(entry);
    }
  }

  void start(const TestCase& test, const SignalWatch* signals, TestSchedule& schedule,
             std::vector<RunningTest>& running) const {
    const Clock::time_point started = Clock::now();
    const bool capture = !settings_.nocapture;
    base::Result<ChildProcess> child = ChildProcess::start(
        capture, [&](int result_fd) { run_in_child(test, capture, signals, result_fd); });
    if (!child) {
      std::string output;
      append_line(output, child.error().message());
      schedule.finished(TestReport{.test = &test,
                                   .outcome = Outcome::failed,
                                   .output = std::move(output),
                                   .elapsed = Clock::now() - started});
      return;
    }
    running.push_back(RunningTest{.test = &test,
                                  .child = std::move(*child),
                                  .started = started,
                                  .next_notice = started + settings_.notice_interval});
  }

  /// Waits until a child writes or ends, a signal arrives, or a timeout or notice falls due.
  void wait_for_events(std::vector<RunningTest>& running, const SignalWatch* signals) const {
    std::vector<pollfd> fds;
    std::vector<RunningTest*> owners;  // of each descriptor after the signal watch's
    if (signals != nullptr) {
      fds.push_back(pollfd{.fd = signals->fd(), .events = POLLIN, .revents = 0});
    }
    Clock::time_point wake = Clock::time_point::max();
    for (RunningTest& entry : running) {
      for (const int fd : {entry.child.output_fd(), entry.child.result_fd()}) {
        if (fd != -1) {
          fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
          owners.push_back(&entry);
        }
      }
      if (!entry.timed_out && entry.interrupted_by == 0 && !entry.reported) {
        wake = std::min(wake, entry.next_notice);
        if (settings_.timeout) {
          wake = std::min(wake, entry.started + *settings_.timeout);
        }
      }
    }
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 1'000'000));
    }
    if (signals == nullptr) {
      timeout_ms = timeout_ms < 0
                       ? static_cast<int>(kPollingInterval.count())
                       : std::min(timeout_ms, static_cast<int>(kPollingInterval.count()));
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
      return;  // timed out, or interrupted by a signal: the caller looks at everything anyway
    }
    const std::size_t first = signals != nullptr ? 1 : 0;
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        owners[i - first]->child.read_available();
      }
    }
  }

  /// The report of a test whose child has sent its record, or has ended (`end`) without one.
  TestReport report_of(RunningTest& entry, const std::optional<ProcessEnd>& end) const {
    TestReport report{.test = entry.test,
                      .outcome = Outcome::failed,
                      .output = std::move(entry.child.output()),
                      .elapsed = Clock::now() - entry.started};
    const std::optional<ChildRecord> record = decode_record(entry.child.result());
    std::string note;
    if (entry.interrupted_by != 0) {
      note = "test killed: the run was stopped by " + signal_description(entry.interrupted_by);
    } else if (entry.timed_out) {
      note = "test timed out after " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(*settings_.timeout).count()) +
             " s and was killed";
    } else if (record) {
      report.outcome = record->passed ? Outcome::passed : Outcome::failed;
      report.elapsed = record->elapsed;
    } else if (end && end->signalled) {
      note = "test killed by " + signal_description(end->code);
    } else if (end) {
      note = "test ended its process with exit status " + std::to_string(end->code) +
             " before it finished";
    } else {
      note = "test sent a result the runner cannot read";
    }
    if (!note.empty()) {
      append_line(report.output, note);
    }
    return report;
  }

  ProcessSettings settings_;
};

}  // namespace

std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings) {
  return std::make_unique<ProcessExecutor>(settings);
}

}  // namespace runner
