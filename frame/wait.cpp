#include "frame/wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/timer.h"

namespace ulmar {
namespace {

struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

// Holds only shared handles, so it may outlive both the caller and wg itself.
void waitAndSignal(WaitGroup::Waiter group, std::shared_ptr<DoneSignal> done) {
  group.wait();
  {
    std::lock_guard lk(done->mu);
    done->raised = true;
  }
  done->cv.notify_all();
}

}  // namespace

bool WaitGroupTimeout(WaitGroup& wg, std::chrono::nanoseconds timeout) {
  auto done = std::make_shared<DoneSignal>();
  std::thread(waitAndSignal, wg.waiter(), done).detach();
  const Timer timer(timeout);
  std::unique_lock lk(done->mu);
  return done->cv.wait_until(lk, timer.deadline(), [&] { return done->raised; });
}

}  // namespace ulmar
