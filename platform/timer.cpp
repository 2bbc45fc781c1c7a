/*
 * Blocking waits that a stop_token can cut short: condition_variable_any::wait_until with a
 * predicate that is always false ends only at the deadline or on a stop request. Timer holds one
 * absolute deadline. Ticker keeps next_ on a fixed grid of periods counted from its construction.
 */
#include "platform/timer.h"

#include <condition_variable>
#include <mutex>

namespace ulmar {

bool sleepUntil(std::stop_token st, SteadyClock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, st, deadline, [] { return false; });
  return !st.stop_requested();
}

bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  return sleepUntil(std::move(st), SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

Timer::Timer(std::chrono::nanoseconds d) { reset(d); }

void Timer::reset(std::chrono::nanoseconds d) {
  deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds{1}),
      next_(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(period_)) {}

bool Ticker::take() {
  const auto now = SteadyClock::now();
  if (now < next_) return false;
  // Ticks missed while nobody took them are dropped; the grid stays where it was.
  const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - next_);
  // E.g. period 10 ms, next_ at 100 ms, now 125 ms: behind = 25 ms, 25 / 10 + 1 = 3, so next_
  // becomes 130 ms and the tick due at 110 is dropped.
  next_ += std::chrono::duration_cast<SteadyClock::duration>(period_ * (behind / period_ + 1));
  return true;
}

bool Ticker::wait(std::stop_token st) {
  while (!take())
    if (!sleepUntil(st, next_)) return false;
  return true;
}

}  // namespace ulmar
