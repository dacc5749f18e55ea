#include "runner/process/process_executor.hpp"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "runner/core/closed_output.hpp"
#include "runner/process/signal_watch.hpp"
#include "runner/process/stray_keeper.hpp"
#include "runner/process/subreaper.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often children are looked for when no signal can wake the runner.
constexpr std::chrono::milliseconds kPollingInterval = 10ms;

/// The most that one wake-up reads from one ready pipe: a test that floods its output from several
/// threads keeps its pipe full, and must not keep the runner from its timers, its signals and the
/// other children. What is left wakes the next poll at once.
constexpr std::size_t kReadBudget = std::size_t{256} * 1024;

/// The tests still counting against the workers. A child that has sent its record is only
/// leaving, and tearing down its memory takes longer than most tests: its test is reported, and
/// the next one started, without waiting for that; the child is reaped when it is gone.
std::size_t busy(const std::vector<SupervisedTest>& running) {
  return static_cast<std::size_t>(std::ranges::count_if(
      running, [](const SupervisedTest& test) { return !test.life().reported(); }));
}

/// The tests' children that have not been reaped, with what was killed with their trees.
std::vector<TestChild> known_children(const std::vector<SupervisedTest>& running) {
  std::vector<TestChild> children;
  for (const SupervisedTest& test : running) {
    if (test.child().pid() > 0) {
      children.push_back(TestChild{.pid = test.child().pid(), .killed_tree = &test.killed_tree()});
    }
  }
  return children;
}

class ProcessExecutor final : public Executor {
 public:
  explicit ProcessExecutor(const ProcessSettings& settings) : settings_(settings) {}

  void execute(TestSchedule& schedule) override {
    // The caller's watch, which spans the whole run, its reports included; else one for the
    // tests alone. Without a watch (its pipe refused), children are looked for every few
    // milliseconds instead, and an interrupt ends the runner as it would by default, its
    // children with it.
    std::unique_ptr<SignalWatch> own_watch;
    if (settings_.signals == nullptr) {
      if (base::Result<std::unique_ptr<SignalWatch>> started = SignalWatch::start()) {
        own_watch = std::move(*started);
      }
    }
    SignalWatch* signals = settings_.signals != nullptr ? settings_.signals : own_watch.get();
    // Made before the first test: what the program itself runs is not the runner's to end.
    StrayKeeper strays;
    const SubreaperScope subreaper;
    std::vector<SupervisedTest> running;
    int stopped_by = 0;
    for (;;) {
      if (stopped_by == 0 && signals != nullptr && signals->interrupt() != 0) {
        // Come before a test could start (the run's first lines, a report file's opening).
        stopped_by = take_interrupt(signals, stopped_by, schedule, false);
      }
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
      // A report written since the last look (a test's start or end) may have met a closed pipe:
      // then nothing is waited for, and the run is stopped in this wake-up.
      const bool output_closed = stopped_by == 0 && signals != nullptr &&
                                 (signals->own_write_failed() || standard_output_closed());
      wait_for_events(running, signals, strays, output_closed);
      if (signals != nullptr) {
        if (const int stop = signals->take_stop(); stop != 0) {
          stop_with_the_tests(stop, *signals, running);
        }
      }
      stopped_by = take_interrupt(signals, stopped_by, schedule, output_closed);
      const bool hurry = signals != nullptr && signals->interrupt_count() > 1;
      advance(running, WakeUp{.now = Clock::now(), .interrupt = stopped_by, .hurry = hurry}, strays,
              schedule);
      if (strays.settling()) {
        strays.settle(known_children(running));
      }
    }
    strays.sweep();
    if (signals != nullptr) {
      // A stop that came after the last test ended is still obeyed, with no test to stop.
      if (const int stop = signals->take_stop(); stop != 0) {
        stop_with_the_tests(stop, *signals, running);
      }
    }
    // An interrupt that came during the sweep still stops the run, and ends it by its signal.
    static_cast<void>(take_interrupt(
        signals, stopped_by, schedule,
        signals != nullptr && (signals->own_write_failed() || standard_output_closed())));
    if (std::vector<std::string> notes = strays.take_notes(); !notes.empty()) {
      schedule.left_behind(std::move(notes));
    }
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
                                   .elapsed = Clock::now() - started,
                                   .failure = FailureKind::runner,
                                   .cause = std::string(process.error().message())});
      return;
    }
    running.push_back(std::move(*process));
  }

  /// Job control: stops every test's group, then the runner by `signal`; once the runner is
  /// continued (`fg`), continues them, and takes the pause off each test's limits. SIGSTOP, which
  /// a test cannot handle or ignore, so that a test is surely stopped while its time is not
  /// counted.
  static void stop_with_the_tests(int signal, SignalWatch& signals,
                                  std::vector<SupervisedTest>& running) {
    for (SupervisedTest& test : running) {
      test.child().signal_group(SIGSTOP);
    }
    const Clock::time_point stopped = Clock::now();
    signals.stop_self(signal);
    const Clock::duration pause = Clock::now() - stopped;
    for (SupervisedTest& test : running) {
      test.child().signal_group(SIGCONT);
      test.paused(pause);
    }
  }

  /// The signal that stopped the run: `stopped_by`, or the first interrupt received now, which
  /// stops the schedule. A report that met a closed pipe (`output_closed`) stops the run as an
  /// interrupt does, and the run then ends by SIGPIPE.
  static int take_interrupt(SignalWatch* signals, int stopped_by, TestSchedule& schedule,
                            bool output_closed) {
    int received = signals != nullptr ? signals->drain() : 0;
    if (received == 0 && output_closed) {
      received = SIGPIPE;
    }
    if (received != 0 && stopped_by == 0) {
      schedule.stop(received);
      return received;
    }
    return stopped_by;
  }

  /// Moves every running test on by what this wake-up brought, then reaps the children that
  /// have ended and ends what their tests left behind. Records are acted on first: a test is
  /// reported as soon as its record is read, and its child, on its way out meanwhile, is more
  /// often reaped in the same wake-up. Every child that has ended is then seen at once, before
  /// any is reaped: an orphan is held to a test by that test's group, or by a parent held to it.
  static void advance(std::vector<SupervisedTest>& running, const WakeUp& wake, StrayKeeper& strays,
                      TestSchedule& schedule) {
    const std::vector<ProcessInfo> none;
    std::vector<SupervisedTest*> ended;
    std::vector<pid_t> groups;  // while an ended child waits to be reaped, its group is its own
    for (SupervisedTest& test : running) {
      static_cast<void>(test.advance(wake, false, none, schedule));
      const ChildHandle::State state = test.child().look();
      test.note_stop(state.stopped_by, schedule);
      if (state.ended) {
        ended.push_back(&test);
        groups.push_back(test.child().pid());
      }
    }
    if (ended.empty()) {
      return;
    }
    const Leftovers leftovers = strays.collect(known_children(running), groups);
    for (std::size_t i = 0; i < ended.size(); ++i) {
      SupervisedTest& test = *ended[i];
      const LifeActions done = test.advance(wake, true, leftovers.of_test[i], schedule);
      strays.reaped(groups[i], test.killed_tree());
      if (done.lingered) {
        strays.note("process " + std::to_string(groups[i]) + ", which ran " +
                    std::string(test.name()) +
                    ", sent the test's result but did not end; it was killed");
      }
      if (!done.report) {
        // Reported when its record came: what was killed with its tree since (it stayed, or a
        // second interrupt came), and what it started after its own check, is nobody's to fail
        // now, and said after the tests.
        std::vector<ProcessInfo> left = test.killed_tree();
        for (const ProcessInfo& process : leftovers.of_test[i]) {
          if (std::ranges::none_of(
                  left, [&](const ProcessInfo& known) { return same_process(known, process); })) {
            left.push_back(process);
          }
        }
        strays.note(left);
      }
    }
    strays.note(leftovers.untraced);
    std::erase_if(running, [](const SupervisedTest& test) {
      return test.life().phase() == TestLife::Phase::reaped;
    });
  }

  /// Waits until a child writes or ends, a signal arrives, or a test's deadline falls due; not at
  /// all when `stop_pending`.
  static void wait_for_events(std::vector<SupervisedTest>& running, const SignalWatch* signals,
                              const StrayKeeper& strays, bool stop_pending) {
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
    if (signals == nullptr || strays.settling()) {
      timeout_ms = timeout_ms < 0
                       ? static_cast<int>(kPollingInterval.count())
                       : std::min(timeout_ms, static_cast<int>(kPollingInterval.count()));
    }
    if (stop_pending) {
      timeout_ms = 0;  // the run is stopped in this wake-up: whatever is ready is read, no more
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
      return;  // timed out, or interrupted by a signal: the caller looks at everything anyway
    }
    const std::size_t first = signals != nullptr ? 1 : 0;
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        owners[i - first]->child().read_available(kReadBudget);
      }
    }
  }

  ProcessSettings settings_;
};

}  // namespace

std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings) {
  return std::make_unique<ProcessExecutor>(settings);
}

}  // namespace runner
