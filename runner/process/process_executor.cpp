#include "runner/process/process_executor.hpp"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runner/process/process_tree.hpp"
#include "runner/process/signal_watch.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often children are looked for when no signal can wake the runner.
constexpr std::chrono::milliseconds kPollingInterval = 10ms;

/// The tests still counting against the workers. A child that has sent its record is only
/// leaving, and tearing down its memory takes longer than most tests: its test is reported, and
/// the next one started, without waiting for that; the child is reaped when it is gone.
std::size_t busy(const std::vector<SupervisedTest>& running) {
  return static_cast<std::size_t>(std::ranges::count_if(
      running, [](const SupervisedTest& test) { return !test.life().reported(); }));
}

class ProcessExecutor final : public Executor {
 public:
  explicit ProcessExecutor(const ProcessSettings& settings) : settings_(settings) {}

  void execute(TestSchedule& schedule) override {
    // Without a watch (its pipe refused), children are looked for every few milliseconds
    // instead, and an interrupt ends the runner as it would by default, its children with it.
    const base::Result<std::unique_ptr<SignalWatch>> watch = SignalWatch::start();
    const SignalWatch* signals = watch ? watch->get() : nullptr;
    // Taken before the first test: what the program itself runs is not the runner's to end.
    program_ = program_processes_now();
    const SubreaperScope subreaper;
    std::vector<SupervisedTest> running;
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
      bool hurry = false;
      if (signals != nullptr) {
        const int received = watch.value()->drain();
        if (received != 0 && stopped_by == 0) {
          stopped_by = received;
          schedule.stop(stopped_by);
        }
        hurry = watch.value()->interrupt_count() > 1;
      }
      advance(running, WakeUp{.now = Clock::now(), .interrupt = stopped_by, .hurry = hurry},
              schedule);
      if (!dying_.empty()) {
        settle_strays(running);
      }
    }
    sweep_strays(running);
    report_untraced(schedule);
  }

 private:
  void start(const TestCase& test, const SignalWatch* signals, TestSchedule& schedule,
             std::vector<SupervisedTest>& running) const {
    const Clock::time_point started = Clock::now();
    base::Result<SupervisedTest> process = SupervisedTest::start(test, settings_, signals);
    if (!process) {
      schedule.finished(TestReport{.test = &test,
                                   .outcome = Outcome::failed,
                                   .output = std::string(process.error().message()) + "\n",
                                   .elapsed = Clock::now() - started});
      return;
    }
    running.push_back(std::move(*process));
  }

  /// Moves every running test on by what this wake-up brought, and ends what the tests whose
  /// children have ended left behind. Every child that has ended is seen at once, before any is
  /// reaped: an orphan is held to a test by that test's group, or by a parent held to it.
  void advance(std::vector<SupervisedTest>& running, const WakeUp& wake, TestSchedule& schedule) {
    std::vector<std::size_t> ended;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i].child().has_ended()) {
        ended.push_back(i);
      }
    }
    Leftovers leftovers;
    if (!ended.empty()) {
      leftovers = strays_of_ended(running, ended);
    }
    const std::vector<ProcessInfo> none;
    for (std::size_t i = 0, next_ended = 0; i < running.size(); ++i) {
      const bool exited = next_ended < ended.size() && ended[next_ended] == i;
      const std::vector<ProcessInfo>& strays = exited ? leftovers.of_test[next_ended++] : none;
      SupervisedTest& test = running[i];
      const pid_t pid = test.child().pid();
      const LifeActions done = test.advance(wake, exited, strays, schedule);
      if (!done.reap) {
        continue;
      }
      // What the runner killed with a test's tree is that test's; it is waited for like any
      // stray.
      std::ranges::copy(test.killed_tree(), std::back_inserter(dying_));
      if (done.lingered) {
        untraced_.push_back("process " + std::to_string(pid) + ", which ran " +
                            std::string(test.name()) +
                            ", sent the test's result but did not end; it was killed");
      }
      if (!done.report) {
        // Started after the test's own check, as it was leaving: nobody's to fail now.
        note_untraced(strays);
      }
    }
    note_untraced(leftovers.untraced);
    std::erase_if(running, [](const SupervisedTest& test) {
      return test.life().phase() == TestLife::Phase::reaped;
    });
  }

  /// The strays below the runner, held to the tests `ended` (indices into `running`) whose
  /// children have ended and are not yet reaped, and killed.
  Leftovers strays_of_ended(const std::vector<SupervisedTest>& running,
                            const std::vector<std::size_t>& ended) {
    // While an ended child waits to be reaped, its pid, and so its group's, is nobody else's.
    std::vector<pid_t> groups;
    groups.reserve(ended.size());
    for (const std::size_t i : ended) {
      groups.push_back(running[i].child().pid());
    }
    std::vector<ProcessInfo> strays = strays_of_this_process(known_children(running), program_);
    // What the runner killed with a test's tree is that test's, wherever it has gone since.
    for (std::size_t i = 0; i < ended.size(); ++i) {
      for (const ProcessInfo& process : running[ended[i]].killed_tree()) {
        for (ProcessInfo& stray : strays) {
          if (stray.pid == process.pid && stray.start_time == process.start_time) {
            stray.group = groups[i];
          }
        }
      }
    }
    Leftovers leftovers = attribute_strays(strays, groups);
    end_strays(strays);
    return leftovers;
  }

  /// The pids of the tests' children that have not been reaped.
  static std::vector<pid_t> known_children(const std::vector<SupervisedTest>& running) {
    std::vector<pid_t> children;
    for (const SupervisedTest& test : running) {
      if (test.child().pid() > 0) {
        children.push_back(test.child().pid());
      }
    }
    return children;
  }

  /// Kills the strays still alive and keeps them until they are reaped or gone.
  void end_strays(const std::vector<ProcessInfo>& strays) {
    for (ProcessInfo& process : kill_processes(strays)) {
      dying_.push_back(std::move(process));
    }
  }

  /// Once strays are being killed: reaps those that have ended, and ends what they started
  /// before they died, which comes to this process (a test's, already reported, or untraced).
  /// Runs at each wake-up until no stray is left.
  void settle_strays(const std::vector<SupervisedTest>& running) {
    std::erase_if(dying_, [](const ProcessInfo& process) { return finished_with(process); });
    std::vector<ProcessInfo> strays = strays_of_this_process(known_children(running), program_);
    std::erase_if(strays, [&](const ProcessInfo& stray) {
      return std::ranges::any_of(dying_, [&](const ProcessInfo& dying) {
        return dying.pid == stray.pid && dying.start_time == stray.start_time;
      });
    });
    note_untraced(attribute_strays(strays, {}).untraced);
    end_strays(strays);
  }

  /// Once every test's child is reaped: waits until every stray is reaped, and ends whatever is
  /// still below the runner, round after round until nothing is (or a stray cannot die).
  void sweep_strays(const std::vector<SupervisedTest>& running) {
    const Clock::time_point patience_over = Clock::now() + 2s;
    for (;;) {
      settle_strays(running);
      if (dying_.empty() || Clock::now() >= patience_over) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void note_untraced(const std::vector<ProcessInfo>& processes) {
    for (const ProcessInfo& process : processes) {
      untraced_.push_back(process.description());
    }
  }

  /// Reports what no test could be held to.
  void report_untraced(TestSchedule& schedule) {
    if (!untraced_.empty()) {
      schedule.left_behind(std::move(untraced_));
      untraced_.clear();
    }
  }

  /// Waits until a child writes or ends, a signal arrives, or a test's deadline falls due.
  void wait_for_events(std::vector<SupervisedTest>& running, const SignalWatch* signals) const {
    std::vector<pollfd> fds;
    std::vector<SupervisedTest*> owners;  // of each descriptor after the signal watch's
    if (signals != nullptr) {
      fds.push_back(pollfd{.fd = signals->fd(), .events = POLLIN, .revents = 0});
    }
    Clock::time_point wake = Clock::time_point::max();
    for (SupervisedTest& test : running) {
      for (const int fd : {test.child().output_fd(), test.child().result_fd()}) {
        if (fd != -1) {
          fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
          owners.push_back(&test);
        }
      }
      if (const std::optional<Clock::time_point> deadline = test.life().next_wake()) {
        wake = std::min(wake, *deadline);
      }
    }
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 1'000'000));
    }
    if (signals == nullptr || !dying_.empty()) {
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
  ProgramProcesses program_;           ///< the embedding program's own processes, left alone
  std::vector<ProcessInfo> dying_;     ///< strays killed and not yet reaped or gone
  std::vector<std::string> untraced_;  ///< what no test could be held to, already killed
};

}  // namespace

std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings) {
  return std::make_unique<ProcessExecutor>(settings);
}

}  // namespace runner
