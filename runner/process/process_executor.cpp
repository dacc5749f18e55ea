#include "runner/process/process_executor.hpp"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runner/core/closed_output.hpp"
#include "runner/process/child_main.hpp"
#include "runner/process/group_keeper.hpp"
#include "runner/process/process_control.hpp"
#include "runner/process/stray_keeper.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How soon the runner looks again while strays it killed are still to be reaped: they send it
/// no signal once they are no child of its own.
constexpr std::chrono::milliseconds kSettlingInterval = 10ms;

/// The longest single wait; a deadline further off is waited for in several. poll() takes an int
/// of milliseconds, and a timeout of days would not fit it.
constexpr std::int64_t kLongestWaitMs = 1'000'000;

/// How long a wake-up may go without asking every child for a stop that no SIGCHLD told of (a
/// thread of the program's took it): a test the runner traces waits no longer than this to be let
/// go, and a pause is said no later.
constexpr std::chrono::milliseconds kLookForStopsAfter{1000};

/// What a wake-up asks of every child beyond what its pidfd and its pipes said.
struct Looks {
  bool ask_every_child = false;    ///< ask each child (waitid) for a stop or an end
  bool free_traced_tasks = false;  ///< let go each task of a child that the runner traces
};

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

/// Tells the run's end (through `schedule`) what the watch has seen of it: the interrupts that
/// came, and, where `output_closed`, a report that met a closed console. Returns the run's stop as
/// it now stands. Reads no byte of the watch's pipe: those wake the wait, and are taken only right
/// before every child is looked at.
RunStop tell_run_end(TestSchedule& schedule, const SignalWatch& signals, bool output_closed) {
  if (output_closed) {
    static_cast<void>(schedule.output_closed());
  }
  return schedule.interrupted(signals.interrupt(), signals.interrupt_count());
}

/// Whether a report written since the last look (a test's start or end) has met a closed console.
/// Asked only while the run goes on, since it costs a system call.
bool output_closed_now(const SignalWatch& signals) {
  return signals.own_write_failed() || standard_output_closed();
}

class ProcessExecutor final : public Executor {
 public:
  ProcessExecutor(const ProcessSettings& settings, SignalWatch& signals)
      : settings_(settings), signals_(&signals) {}

  void execute(TestSchedule& schedule) override {
    watch_sanitizer_deaths();
    // Before the strays' note of the program's own processes: the keeper is the runner's.
    GroupKeeper keeper{SignalBlock(signals_)};
    // Made before the first test: what the program itself runs is not the runner's to end.
    StrayKeeper strays(keeper.pid());
    const SubreaperScope subreaper;
    std::vector<SupervisedTest> running;
    for (;;) {
      // An interrupt that came since the last look (before the first test: during the run's
      // first lines, or a report file's opening) starts no further test.
      tell_run_end(schedule, *signals_, false);
      while (busy(running) < settings_.processes) {
        const TestCase* test = schedule.next();
        if (test == nullptr) {
          break;
        }
        start(*test, schedule, running, keeper);
      }
      if (running.empty()) {
        break;
      }
      // The run is stopped in this wake-up when its output has closed: nothing is waited for.
      const bool output_closed =
          !schedule.stop_reason().ends_tests() && output_closed_now(*signals_);
      wait_for_events(running, strays, output_closed);
      // What woke the wait is taken now, before every child is looked at: a child that ends
      // after this leaves a byte that wakes the next wait at once.
      static_cast<void>(signals_->drain());
      if (const int pause = signals_->take_pause(); pause != 0) {
        pause_with_the_tests(pause, running);
      }
      const RunStop stop = tell_run_end(schedule, *signals_, output_closed);
      const Clock::time_point now = Clock::now();
      // An exit is told by each child's pidfd; a stop only by SIGCHLD, a hint, or by asking, which
      // is done each second whatever the hints say.
      const bool periodic = now - last_asked_every_child_ >= kLookForStopsAfter;
      const Looks looks{
          .ask_every_child = periodic || signals_->child_signals() != child_signals_seen_,
          .free_traced_tasks = periodic};
      if (looks.ask_every_child) {
        child_signals_seen_ = signals_->child_signals();
        last_asked_every_child_ = now;
      }
      step(running, now, stop, strays, keeper, schedule, looks);
      if (strays.settling()) {
        strays.settle(known_children(running));
      }
    }
    strays.sweep();
    // A pause that came after the last test ended is still obeyed, with no test to pause.
    if (const int pause = signals_->take_pause(); pause != 0) {
      pause_with_the_tests(pause, running);
    }
    // An interrupt that came during the sweep still stops the run, and ends it by its signal.
    tell_run_end(schedule, *signals_,
                 !schedule.stop_reason().ends_tests() && output_closed_now(*signals_));
    if (std::vector<std::string> notes = strays.take_notes(); !notes.empty()) {
      schedule.left_behind(std::move(notes));
    }
  }

 private:
  void start(const TestCase& test, TestSchedule& schedule, std::vector<SupervisedTest>& running,
             GroupKeeper& keeper) const {
    const Clock::time_point started = Clock::now();
    // The runner's handlers must not run in the child before it has put back the program's.
    const SignalBlock blocked(signals_);
    base::Result<SupervisedTest> process = SupervisedTest::start(test, settings_, blocked);
    if (!process) {
      schedule.finished(TestReport{.test = &test,
                                   .outcome = Outcome::failed,
                                   .output = std::string(process.error().message()) + "\n",
                                   .elapsed = Clock::now() - started,
                                   .failure = FailureKind::runner,
                                   .cause = std::string(process.error().message())});
      return;
    }
    keeper.started(process->child().pid());
    running.push_back(std::move(*process));
  }

  /// Job control: pauses every test's group, then the runner by `signal`; once the runner is
  /// continued (`fg`), continues them, and takes the pause off each test's limits. SIGSTOP, which
  /// a test cannot handle or ignore, so that a test is surely paused while its time is not
  /// counted.
  void pause_with_the_tests(int signal, std::vector<SupervisedTest>& running) const {
    for (SupervisedTest& test : running) {
      test.child().signal_group(SIGSTOP);
    }
    const Clock::time_point paused = Clock::now();
    signals_->pause_self(signal);
    const Clock::duration pause = Clock::now() - paused;
    for (SupervisedTest& test : running) {
      test.child().signal_group(SIGCONT);
      test.paused(pause);
    }
  }

  /// One wake-up's step: looks at every child, and gathers what the ended ones left below the
  /// runner before any child is reaped (an orphan is held to a test by that test's group, or by
  /// a parent held to it, both gone once its child is reaped); then moves each test on once by
  /// what was seen, and says after the tests what no test is to be failed for.
  ///
  /// Each test's Sighting starts with what holds for all (the time, the run's stop) and its own
  /// child's end; SupervisedTest::advance() then reads what the child sent where the life asks for
  /// it first (TestLife::questions()), so that a record that came before this look wins.
  static void step(std::vector<SupervisedTest>& running, Clock::time_point now, RunStop stop,
                   StrayKeeper& strays, GroupKeeper& keeper, TestSchedule& schedule, Looks looks) {
    std::vector<bool> exited(running.size(), false);
    std::vector<pid_t> ended;  // while an ended child waits to be reaped, its group is its own
    for (std::size_t i = 0; i < running.size(); ++i) {
      // Each second and at a deadline, what a look at the child cannot see: a thread of the
      // test's that this process traces, a stop that a handler of the program's waited away.
      if (const std::optional<Clock::time_point> due = running[i].life().next_wake();
          looks.free_traced_tasks || (due && *due <= now)) {
        running[i].child().free_traced_tasks();
      }
      const ChildHandle::State state = running[i].child().look(looks.ask_every_child);
      if (state.looked) {
        running[i].note_pause(state.paused_by, schedule);
        running[i].note_tracer_hold(state.held_by_tracer);
      }
      if (state.ended) {
        exited[i] = true;
        ended.push_back(running[i].child().pid());
      }
    }
    keeper.reaping(ended);  // every child seen ended is reaped below
    const Leftovers leftovers =
        ended.empty() ? Leftovers{} : strays.collect(known_children(running), ended);
    const std::vector<ProcessInfo> none;
    std::size_t next_ended = 0;
    for (std::size_t i = 0; i < running.size(); ++i) {
      SupervisedTest& test = running[i];
      const std::vector<ProcessInfo>& left = exited[i] ? leftovers.of_test[next_ended++] : none;
      const LifeActions done =
          test.advance(Sighting{.now = now, .stop = stop, .exited = exited[i]}, left, schedule);
      if (done.give_up) {
        give_up_on(test, strays);
        continue;
      }
      if (!done.reap) {
        continue;
      }
      const pid_t group = test.child().forked_pid();
      strays.reaped(group, test.killed_tree());
      if (done.lingered) {
        strays.note("process " + std::to_string(group) + ", which ran " + std::string(test.name()) +
                    ", sent the test's result but did not end; it was killed");
      }
      if (!done.charge_leftovers) {
        // Reported when its record came: what was killed with its tree since (it stayed, or a
        // second interrupt came), and what it started after its own check, is nobody's to fail
        // now, and said after the tests.
        strays.note(said_after_the_tests(test.killed_tree(), test.reported_kills(), left));
      }
    }
    strays.note(leftovers.untraced);
    std::erase_if(running, [](const SupervisedTest& test) { return test.life().over(); });
  }

  /// A test's child that did not end after its kill is left to the run's end, and said after the
  /// tests; what was killed with its tree is waited for like a reaped test's.
  static void give_up_on(const SupervisedTest& test, StrayKeeper& strays) {
    const pid_t group = test.child().forked_pid();
    strays.reaped(group, test.killed_tree());
    if (test.given_up()) {
      strays.given_up(*test.given_up());
    }
    strays.note("process " + std::to_string(group) + ", which ran " + std::string(test.name()) +
                ", did not end after it was killed (a tracer holds it, or the kernel cannot end "
                "it); the run went on without it");
    // What its report did not name, when it was reported at its record.
    strays.note(said_after_the_tests(test.killed_tree(), test.reported_kills(), {}));
  }

  /// Waits until a child writes or ends, a signal arrives, or a test's deadline falls due; not at
  /// all when `stop_pending`.
  void wait_for_events(std::vector<SupervisedTest>& running, const StrayKeeper& strays,
                       bool stop_pending) const {
    std::vector<pollfd> fds{pollfd{.fd = signals_->fd(), .events = POLLIN, .revents = 0}};
    std::vector<SupervisedTest*> owners;  // of each descriptor after the signal watch's
    Clock::time_point wake = Clock::time_point::max();
    bool held = false;     // a test's child held by a tracer: its tracer's end may send no signal
    bool unasked = false;  // a child that a wake-up may not ask (its pidfd is quiet)
    for (SupervisedTest& test : running) {
      held = held || test.held();
      unasked = unasked || test.child().exit_fd() != -1;
      // The pidfd wakes the wait when the child exits, whoever traces it and whatever becomes of
      // SIGCHLD (taken by a thread of the program's, or ignored): the signal is only a hint.
      for (const int fd :
           {test.child().output_fd(), test.child().result_fd(), test.child().exit_fd()}) {
        if (fd != -1) {
          fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
          owners.push_back(&test);
        }
      }
      if (const std::optional<Clock::time_point> deadline = test.life().next_wake()) {
        wake = std::min(wake, *deadline);
      }
    }
    if (unasked) {
      // Every child is asked for its stops this often, whether or not a SIGCHLD says so.
      wake = std::min(wake, last_asked_every_child_ + kLookForStopsAfter);
    }
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, kLongestWaitMs));
    }
    if (strays.settling() || held) {
      const int settling = static_cast<int>(kSettlingInterval.count());
      timeout_ms = timeout_ms < 0 ? settling : std::min(timeout_ms, settling);
    }
    if (stop_pending) {
      timeout_ms = 0;  // the run is stopped in this wake-up: whatever is ready is read, no more
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
      return;  // timed out, or interrupted by a signal: the caller looks at everything anyway
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        owners[i - 1]->child().read_ready(fds[i].fd, kReadBudget);
      }
    }
  }

  ProcessSettings settings_;
  SignalWatch* signals_;
  int child_signals_seen_ = -1;               ///< the watch's count of SIGCHLDs at the last ask
  Clock::time_point last_asked_every_child_;  ///< when every child was last asked
};

}  // namespace

std::unique_ptr<Executor> make_process_executor(const ProcessSettings& settings,
                                                SignalWatch& signals) {
  return std::make_unique<ProcessExecutor>(settings, signals);
}

}  // namespace runner
