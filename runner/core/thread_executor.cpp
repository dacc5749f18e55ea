#include "runner/core/thread_executor.hpp"

#include <thread>
#include <vector>

#include "runner/core/run_test.hpp"

namespace runner {
namespace {

class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor(unsigned threads, bool nocapture) : threads_(threads), nocapture_(nocapture) {}

  void execute(TestSchedule& schedule) override {
    // The schedule hands out tests in order under the lock that also orders the reporter's
    // events, so tests start in the given order whichever worker takes them.
    const auto worker = [&] {
      while (const TestCase* test = schedule.next()) {
        schedule.finished(run_test(*test, nocapture_));
      }
    };
    if (threads_ <= 1) {
      worker();
      return;
    }
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads_; ++i) {
      workers.emplace_back(worker);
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
