/*
 * Keeps a task count in a state block shared with every Waiter. add changes the count under the
 * mutex and wakes all waiters once it reaches zero, and each waiter rechecks the count under that
 * same mutex.
 */
#include "platform/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace ulmar {

WaitGroup::WaitGroup() : s_(std::make_shared<Waiter::State>()) {}

void WaitGroup::add(std::int64_t n) {
  bool zero;
  {
    std::lock_guard lk(s_->mu);
    s_->count += n;
    if (s_->count < 0) {
      std::fputs("negative wait group count\n", stderr);
      std::abort();
    }
    zero = s_->count == 0;
  }
  // Notifying after the lock is released is enough, because a woken waiter reads the stored count
  // under the mutex before it returns.
  if (zero) s_->cv.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() const { waiter().wait(); }

std::int64_t WaitGroup::count() const {
  std::lock_guard lk(s_->mu);
  return s_->count;
}

void WaitGroup::Waiter::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->count == 0; });
}

bool WaitGroup::Waiter::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, deadline, [&] { return s_->count == 0; });
}

}  // namespace ulmar
