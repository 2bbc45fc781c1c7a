#pragma once
// One-shot timers and periodic tickers as deadlines: a task that waits for "a tick, a
// frame or cancellation" waits on its queue with the next tick as deadline
// (BoundedQueue::getUntil(ctx.token(), ticker.next())) and then asks the ticker.

#include <chrono>
#include <stop_token>

namespace ulmar {

using SteadyClock = std::chrono::steady_clock;

// Sleeps until deadline (true) or until st is stopped (false, at once).
bool sleepUntil(std::stop_token st, SteadyClock::time_point deadline);
bool sleepFor(std::stop_token st, std::chrono::nanoseconds d);

// Fires once, d after it was made (or last reset).
class Timer {
 public:
  explicit Timer(std::chrono::nanoseconds d);
  SteadyClock::time_point deadline() const { return deadline_; }
  bool expired() const { return SteadyClock::now() >= deadline_; }
  void reset(std::chrono::nanoseconds d);
  // Waits for expiry (true) or a stop of st (false).
  bool wait(std::stop_token st = {}) const { return sleepUntil(std::move(st), deadline_); }

 private:
  SteadyClock::time_point deadline_;
};

// Ticks every period from its start. Ticks the taker misses are not queued: at most one
// tick is waiting, and after a late take the next tick is the next one on the grid.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);  // a period <= 0 counts as 1 ns
  // When the waiting tick is (or was) due.
  SteadyClock::time_point next() const { return next_; }
  // Takes the waiting tick if it is due: true then, false when none is due yet.
  bool take();
  // Waits for the next tick and takes it (true), or returns false when st is stopped.
  bool wait(std::stop_token st = {});
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  SteadyClock::time_point next_;
};

}  // namespace ulmar
