#include "runner/process_executor.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/process_tree.hpp"
#include "runner/signal_watch.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often children are looked for when no signal can wake the runner.
constexpr std::chrono::milliseconds kPollingInterval = 10ms;

/// The tests still counting against the workers. A child that has sent its record is only
/// leaving, and tearing down its memory takes longer than most tests: its test is reported, and
/// the next one started, without waiting for that; the child is reaped when it is gone.
std::size_t busy(const std::vector<TestProcess>& running) {
  return static_cast<std::size_t>(std::ranges::count(running, false, &TestProcess::reported));
}

class ProcessExecutor final : public Executor {
 public:
  explicit ProcessExecutor(const ProcessSettings& settings) : settings_(settings) {}

  void execute(TestSchedule& schedule) override {
    // Without a watch (its pipe refused), children are looked for every few milliseconds
    // instead, and an interrupt ends the runner as it would by default, its children with it.
    const base::Result<std::unique_ptr<SignalWatch>> watch = SignalWatch::start();
    const SignalWatch* signals = watch ? watch->get() : nullptr;
    const SubreaperScope subreaper;
    std::vector<TestProcess> running;
    int stopped_by = 0;
    for (;;) {
      while (stopped_by == 0 && busy(running) < settings_.processes) {
        const TestCase* test = schedule.next();
        if (test == nullptr) {
          break;
        }
        start(*test, signals, schedule, running);
      }
      if (running.empty()) {
        break;
      }
      wait_for_events(running, signals);
      if (signals != nullptr) {
        stopped_by = handle_interrupts(**watch, stopped_by, running, schedule);
      }
      const Clock::time_point now = Clock::now();
      for (TestProcess& test : running) {
        test.on_time(now, schedule);
      }
      report_recorded(running, schedule);
      reap_ended(running, schedule);
    }
    sweep_strays(schedule);
  }

 private:
  void start(const TestCase& test, const SignalWatch* signals, TestSchedule& schedule,
             std::vector<TestProcess>& running) const {
    const Clock::time_point started = Clock::now();
    base::Result<TestProcess> process = TestProcess::start(test, settings_, signals);
    if (!process) {
      schedule.finished(TestReport{.test = &test,
                                   .outcome = Outcome::failed,
                                   .output = std::string(process.error().message()) + "\n",
                                   .elapsed = Clock::now() - started});
      return;
    }
    running.push_back(std::move(*process));
  }

  /// The first interrupt asks every running test to stop, a second one kills them at once.
  /// Returns the signal that stopped the run, or 0.
  static int handle_interrupts(SignalWatch& watch, int stopped_by,
                               std::vector<TestProcess>& running, TestSchedule& schedule) {
    const int received = watch.drain();
    if (received == 0) {
      return stopped_by;
    }
    const Clock::time_point now = Clock::now();
    if (stopped_by == 0) {
      stopped_by = received;
      schedule.stop(stopped_by);
    }
    for (TestProcess& test : running) {
      test.stop(stopped_by, now);
      if (watch.interrupt_count() > 1) {
        test.kill_now();
      }
    }
    return stopped_by;
  }

  /// Reports each test whose child has sent its record.
  static void report_recorded(std::vector<TestProcess>& running, TestSchedule& schedule) {
    for (TestProcess& test : running) {
      if (!test.reported() && test.recorded()) {
        schedule.finished(test.report(std::nullopt, {}));
      }
    }
  }

  /// Reaps the children that have ended, reports their tests where no record came first, and
  /// ends what each left behind.
  void reap_ended(std::vector<TestProcess>& running, TestSchedule& schedule) {
    for (auto test = running.begin(); test != running.end();) {
      const pid_t group = test->child().pid();
      const std::optional<ProcessEnd> end = test->child().try_reap();
      if (!end) {
        ++test;
        continue;
      }
      const std::vector<ProcessInfo> leaked = leftovers_of(group, running);
      if (!test->reported()) {
        schedule.finished(test->report(end, leaked));
      } else {
        // Started after the test's own check, as it was leaving: nobody's to fail now.
        untraced_.insert(untraced_.end(), leaked.begin(), leaked.end());
      }
      test = running.erase(test);
    }
  }

  /// What the test whose child led `group`, just reaped, left behind: killed and reaped, as are
  /// the orphans that cannot be traced to it, which are kept for the end of the run.
  std::vector<ProcessInfo> leftovers_of(pid_t group, const std::vector<TestProcess>& running) {
    std::vector<pid_t> children;
    for (const TestProcess& test : running) {
      if (test.child().pid() > 0) {
        children.push_back(test.child().pid());
      }
    }
    const std::vector<ProcessInfo> strays = strays_of_this_process(children);
    if (strays.empty()) {
      return {};
    }
    const bool other_ended = std::ranges::any_of(
        running, [](const TestProcess& test) { return test.child().has_ended(); });
    Leftovers leftovers = attribute_strays(strays, group, other_ended);
    kill_and_reap(strays);
    untraced_.insert(untraced_.end(), leftovers.untraced.begin(), leftovers.untraced.end());
    return std::move(leftovers.of_test);
  }

  /// Once every test's child is reaped: ends whatever is still below the runner, and reports
  /// what no test could be held to.
  void sweep_strays(TestSchedule& schedule) {
    for (int round = 0; round < 8; ++round) {
      const std::vector<ProcessInfo> strays = strays_of_this_process({});
      if (strays.empty()) {
        break;
      }
      const Leftovers leftovers = attribute_strays(strays, 0, true);
      untraced_.insert(untraced_.end(), leftovers.untraced.begin(), leftovers.untraced.end());
      kill_and_reap(strays);
    }
    std::vector<std::string> descriptions;
    descriptions.reserve(untraced_.size());
    for (const ProcessInfo& process : untraced_) {
      descriptions.push_back(process.description());
    }
    if (!descriptions.empty()) {
      schedule.left_behind(std::move(descriptions));
    }
  }

  /// Waits until a child writes or ends, a signal arrives, or a test's deadline falls due.
  void wait_for_events(std::vector<TestProcess>& running, const SignalWatch* signals) const {
    std::vector<pollfd> fds;
    std::vector<TestProcess*> owners;  // of each descriptor after the signal watch's
    if (signals != nullptr) {
      fds.push_back(pollfd{.fd = signals->fd(), .events = POLLIN, .revents = 0});
    }
    Clock::time_point wake = Clock::time_point::max();
    for (TestProcess& test : running) {
      for (const int fd : {test.child().output_fd(), test.child().result_fd()}) {
        if (fd != -1) {
          fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
          owners.push_back(&test);
        }
      }
      if (const std::optional<Clock::time_point> deadline = test.next_deadline()) {
        wake = std::min(wake, *deadline);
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
        owners[i - first]->child().read_available();
      }
    }
  }

  ProcessSettings settings_;
  std::vector<ProcessInfo> untraced_;  ///< orphans no test could be held to, already killed
};

}  // namespace

std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings) {
  return std::make_unique<ProcessExecutor>(settings);
}

}  // namespace runner
