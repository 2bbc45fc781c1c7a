/*
 * Checks the one-shot Timer, the stoppable sleepFor and the periodic Ticker against the steady
 * clock. Each timing test takes its start before the object exists, so lower bounds on elapsed
 * time hold however the threads are scheduled. A stop_source whose stop is requested ends a wait
 * early, and the wait then returns false.
 */
#include "platform/timer.h"

#include <thread>

#include <gtest/gtest.h>

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timer, FiresOnceAfterItsTime) {
  const auto start = Clock::now();
  Timer t(40ms);
  EXPECT_FALSE(t.expired());
  EXPECT_TRUE(t.wait());
  EXPECT_TRUE(t.expired());
  EXPECT_GE(Clock::now() - start, 40ms);
  // Once expired, the timer stays expired, and every later wait returns true.
  EXPECT_TRUE(t.wait());  // stays expired
  // reset arms the same timer again with a new duration, so expired turns false.
  t.reset(1h);
  EXPECT_FALSE(t.expired());
}

TEST(Timer, WaitEndsOnStop) {
  std::stop_source src;
  Timer t(1h);
  std::jthread s([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(t.wait(src.get_token()));
  // The 10s bound only shows that the wait ended on the stop request, long before the hour ran
  // out.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Timer, ZeroOrNegativeIsAlreadyDue) {
  EXPECT_TRUE(Timer(0ns).expired());
  EXPECT_TRUE(Timer(-5s).expired());
}

TEST(Sleep, UntilDeadlineOrStop) {
  std::stop_source src;
  const auto start = Clock::now();
  EXPECT_TRUE(sleepFor(src.get_token(), 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  src.request_stop();
  // Stop was already requested, so an hour-long sleep returns false instead of sleeping.
  EXPECT_FALSE(sleepFor(src.get_token(), 1h));
}

TEST(Ticker, TicksOnItsGrid) {
  const auto start = Clock::now();
  Ticker t(30ms);
  EXPECT_FALSE(t.take());
  // The first tick lies one period after construction, never at construction itself.
  EXPECT_GE(t.next(), start + 30ms);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(t.wait());
  // Three ticks on a 30ms grid end no earlier than 3 × 30 = 90ms after start.
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(Ticker, KeepsAtMostOneTickWaiting) {
  Ticker t(20ms);
  const auto first = t.next();
  std::this_thread::sleep_for(150ms);  // several ticks go by unread
  // About seven ticks passed unread, yet take reports only one, and the next take has none left.
  EXPECT_TRUE(t.take());
  EXPECT_FALSE(t.take());
  const auto now = Clock::now();
  EXPECT_GT(t.next(), now);
  EXPECT_LE(t.next(), now + 20ms);
  // next stays on the original grid. For example, 150ms after a tick at first, next is first +
  // 160ms, which is 8 × 20ms away.
  EXPECT_EQ((t.next() - first) % std::chrono::nanoseconds(20ms), std::chrono::nanoseconds(0));
}

TEST(Ticker, WaitEndsOnStop) {
  std::stop_source src;
  Ticker t(1h);
  src.request_stop();
  EXPECT_FALSE(t.wait(src.get_token()));
}

}  // namespace
}  // namespace ulmar
