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
