#include "vision/detect_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/allowance.h"

namespace ulmar {

namespace {

// A thread without work for this long ends: an idle node holds no threads (nor their
// buffers), and under a process limit it leaves the room to its connection tasks.
constexpr auto linger = std::chrono::milliseconds(500);

// One caller's jobs.
struct Batch {
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;     // first job not yet taken
  std::size_t running = 0;  // jobs taken and not ended
  std::condition_variable ended;
};

// Index of a detection thread (1 and up); 0 on other threads.
thread_local int threadIndex = 0;

class Pool {
 public:
  Pool() : want_(usableCpus()), used_(want_ + 1, false) {}

  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    // A detection thread that waited here would hold a thread that its own jobs may need (all
    // of them, on a small machine): the jobs of a job run in place.
    if (threadIndex != 0) {
      runInPlace(count, job);
      return;
    }
    Batch b;
    b.job = &job;
    b.count = count;
    std::unique_lock lk(mu_);
    startThreads();
    if (threads_ == 0) {
      // The caller is a thread too: slower than every core, but the work gets done.
      lk.unlock();
      runInPlace(count, job);
      return;
    }
    batches_.push_back(&b);
    if (count == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
    b.ended.wait(lk, [&] { return b.next == b.count && b.running == 0; });
  }

  std::size_t threadCount() const { return want_; }

  bool waiting() {
    std::lock_guard lk(mu_);
    return !batches_.empty();
  }

 private:
  // Under mu_. A thread that cannot start leaves the pool with the ones it has, until the
  // next caller's try: one failed start per caller while a limit holds.
  void startThreads() {
    try {
      for (std::size_t index = 1; index <= want_ && threads_ < want_; ++index) {
        if (used_[index]) continue;
        std::thread([this, index] { work(static_cast<int>(index)); }).detach();
        used_[index] = true;
        ++threads_;
      }
    } catch (...) {
      // Those that started serve; without any, callers run their own jobs.
    }
  }

  void work(int index) noexcept {
    threadIndex = index;
    // Named, so that an operator (top -H) and a test can tell them from the node's own tasks.
    ::pthread_setname_np(::pthread_self(), "detect");
    std::unique_lock lk(mu_);
    for (;;) {
      if (!batches_.empty()) {
        Batch& b = *batches_.front();
        const std::size_t i = b.next++;
        if (b.next == b.count) batches_.pop_front();
        ++b.running;
        lk.unlock();
        try {
          (*b.job)(i);
        } catch (...) {
        }
        lk.lock();
        if (--b.running == 0 && b.next == b.count) b.ended.notify_all();
        continue;
      }
      const bool woken = wake_.wait_for(lk, linger) == std::cv_status::no_timeout;
      if (!woken && batches_.empty()) {
        used_[static_cast<std::size_t>(index)] = false;
        --threads_;
        return;
      }
    }
  }

  static void runInPlace(std::size_t count, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        job(i);
      } catch (...) {
      }
    }
  }

  const std::size_t want_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Batch*> batches_;  // with jobs not yet taken, oldest first
  std::size_t threads_ = 0;
  std::vector<bool> used_;  // thread indices taken, 1 to want_
};

// Never destroyed: its threads wait for work until the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void RunOnDetectionThreads(std::size_t count, const std::function<void(std::size_t)>& job) { pool().run(count, job); }

std::size_t DetectionThreadCount() { return pool().threadCount(); }

bool OtherDetectionsWaiting() { return pool().waiting(); }

}  // namespace ulmar
