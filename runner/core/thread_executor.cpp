#include "runner/core/thread_executor.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/core/run_test.hpp"

namespace runner {
namespace {

/// A test that requires its process to end (a death test) would end the runner's own process
/// here: it is not run, and fails with the reason.
TestReport not_run_here(const TestCase& test) {
  std::string line =
      "test requires its process to end in a given way, which only --isolation process can "
      "watch; it was not run";
  TestReport report{.test = &test, .outcome = Outcome::failed, .output = line + "\n"};
  report.failure = FailureKind::runner;
  report.cause = std::move(line);
  return report;
}

class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor(unsigned threads, bool nocapture) : threads_(threads), nocapture_(nocapture) {}

  void execute(TestSchedule& schedule) override {
    // The schedule hands out tests in order under the lock that also orders the reporter's
    // events, so tests start in the given order whichever worker takes them.
    const auto worker = [&] {
      while (const TestCase* test = schedule.next()) {
        schedule.finished(test->required_end.kind == RequiredEnd::Kind::none
                              ? run_test(*test, nocapture_)
                              : not_run_here(*test));
      }
    };
    if (threads_ <= 1) {
      worker();
      return;
    }
    // Joined however this scope is left, as std::jthread would join them (libc++ 16 has none).
    struct Workers {
      std::vector<std::thread> threads;
      Workers() = default;
      Workers(const Workers&) = delete;
      Workers& operator=(const Workers&) = delete;
      ~Workers() {
        for (std::thread& thread : threads) {
          thread.join();
        }
      }
    } workers;
    for (unsigned i = 0; i < threads_; ++i) {
      workers.threads.emplace_back(worker);
    }
  }

 private:
  unsigned threads_;
  bool nocapture_;
};

}  // namespace

std::unique_ptr<Executor> make_thread_executor(unsigned threads, bool nocapture) {
  return std::make_unique<ThreadExecutor>(threads, nocapture);
}

}  // namespace runner
