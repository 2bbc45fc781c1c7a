#include "platform/waitgroup_timeout.h"

#include <condition_variable>
#include <exception>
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
  const Timer timer(timeout);
  auto done = std::make_shared<DoneSignal>();
  try {
    std::thread(waitAndSignal, wg.waiter(), done).detach();
  } catch (const std::exception&) {
    // No thread to spare: wait here instead, to the same deadline.
    return wg.waiter().waitUntil(timer.deadline());
  }
  std::unique_lock lk(done->mu);
  return done->cv.wait_until(lk, timer.deadline(), [&] { return done->raised; });
}

}  // namespace ulmar
