#pragma once
// A countdown by which one task waits until a set of tasks has finished.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ulmar {

class WaitGroup {
 public:
  // Waits on a group's count independently of the WaitGroup object's life, so that a
  // waiter left behind (a bounded wait that timed out) never touches freed memory.
  class Waiter {
   public:
    void wait() const;
    // True when the count reached zero before the deadline.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

   private:
    friend class WaitGroup;
    struct State;
    explicit Waiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n tasks (n may be negative); a count below zero is a fault and aborts.
  void add(std::int64_t n = 1);
  void done();
  // Waits until the count is zero.
  void wait() const;
  std::int64_t count() const;
  Waiter waiter() const { return Waiter(s_); }

 private:
  std::shared_ptr<Waiter::State> s_;
};

struct WaitGroup::Waiter::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::int64_t count = 0;
};

}  // namespace ulmar
