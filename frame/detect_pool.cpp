#include "frame/detect_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>

#include "platform/cpus.h"

namespace ulmar {

namespace {

using LoopBody = cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t;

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

// One OpenCV parallel loop: its caller runs stripes and idle threads take stripes as well.
struct Loop {
  LoopBody body = nullptr;
  void* data = nullptr;
  int stripes = 0;
  std::atomic<int> next{0};
  int helpers = 0;  // threads inside a stripe of this loop; under the pool's lock
  std::atomic<bool> helped{false};  // a helper ran a stripe
  std::condition_variable left;
};

// Index of a detection thread (1 and up) for OpenCV's thread number; 0 on other threads.
thread_local int threadIndex = 0;

// Whether a loop that this thread ran took stripes from other threads; see LoopsWereHelped.
thread_local bool loopsHelped = false;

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
    waiting_.store(true, std::memory_order_relaxed);
    if (count == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
    b.ended.wait(lk, [&] { return b.next == b.count && b.running == 0; });
  }

  void loop(int stripes, LoopBody body, void* data) {
    Loop l;
    l.body = body;
    l.data = data;
    l.stripes = stripes;
    {
      std::lock_guard lk(mu_);
      if (threads_ == 0 || stripes < 2) {
        l.stripes = 0;
      } else {
        // Every loop that runs is open to helpers: when jobs run out (the last frames of a
        // clip), the threads left over spread across all the detections still running.
        try {
          loops_.push_back(&l);
          if (idle_ > 0) wake_.notify_all();
        } catch (...) {
          l.stripes = 0;  // no room to list it: it runs alone
        }
      }
    }
    if (l.stripes == 0) {
      body(0, stripes, data);
      return;
    }
    // Taken down on every way out, body's exceptions included: helpers may still hold l.
    struct Withdraw {
      Pool& pool;
      Loop& l;
      ~Withdraw() {
        std::unique_lock lk(pool.mu_);
        std::erase(pool.loops_, &l);
        l.left.wait(lk, [&] { return l.helpers == 0; });
        if (l.helped.load(std::memory_order_relaxed)) loopsHelped = true;
      }
    } withdraw{*this, l};
    for (int i = l.next.fetch_add(1); i < l.stripes; i = l.next.fetch_add(1)) body(i, i + 1, data);
  }

  int numThreads() const { return static_cast<int>(want_) + 1; }
  std::size_t threadCount() const { return want_; }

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
        if (b.next == b.count) {
          batches_.pop_front();
          waiting_.store(!batches_.empty(), std::memory_order_relaxed);
        }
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
      if (Loop* open = loopToHelp()) {
        Loop& l = *open;
        ++l.helpers;
        lk.unlock();
        // A detection that arrives takes this thread back after the stripe at hand.
        for (int i = l.next.fetch_add(1); i < l.stripes; i = l.next.fetch_add(1)) {
          l.helped.store(true, std::memory_order_relaxed);
          try {
            l.body(i, i + 1, l.data);
          } catch (...) {
          }
          if (waiting_.load(std::memory_order_relaxed)) break;
        }
        lk.lock();
        if (--l.helpers == 0) l.left.notify_all();
        continue;
      }
      ++idle_;
      const bool woken = wake_.wait_for(lk, linger) == std::cv_status::no_timeout;
      --idle_;
      if (!woken && batches_.empty() && loops_.empty()) {
        used_[static_cast<std::size_t>(index)] = false;
        --threads_;
        return;
      }
    }
  }

  // Under mu_: the running loop with the most stripes not yet taken, if any has one.
  Loop* loopToHelp() const {
    Loop* best = nullptr;
    int most = 0;
    for (Loop* l : loops_) {
      const int left = l->stripes - l->next.load(std::memory_order_relaxed);
      if (left > most) best = l, most = left;
    }
    return best;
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
  std::atomic<bool> waiting_{false};
  std::vector<Loop*> loops_;  // running, open to helpers
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for work
  std::vector<bool> used_;  // thread indices taken, 1 to want_
};

// Never destroyed: its threads wait for work until the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

class OpenCVLoops final : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override { pool().loop(tasks, body, data); }
  int getThreadNum() const override { return threadIndex; }
  int getNumThreads() const override { return pool().numThreads(); }
  int setNumThreads(int) override { return pool().numThreads(); }
  const char* getName() const override { return "ulmar-detection"; }
};

}  // namespace

void RunOnDetectionThreads(std::size_t count, const std::function<void(std::size_t)>& job) { pool().run(count, job); }

std::size_t DetectionThreadCount() { return pool().threadCount(); }

bool LoopsWereHelped() noexcept { return std::exchange(loopsHelped, false); }

void RouteOpenCVLoopsToDetectionThreads() {
  cv::parallel::setParallelForBackend(std::make_shared<OpenCVLoops>(), false);
}

}  // namespace ulmar
