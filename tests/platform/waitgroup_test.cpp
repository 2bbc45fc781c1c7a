/*
 * Exercises WaitGroup, a counter that add and done change from any thread and that wait blocks on
 * until it is zero. Its Waiter handle waits with a deadline and keeps working after the group is
 * destroyed. Taking the count below zero aborts the process.
 */
#include "platform/waitgroup.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/timer.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitGroup, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.add();
    ts.emplace_back([&, i] {
      // Staggered sleeps of 0 to 35ms make the tasks finish at different times, so wait must last
      // until the slowest.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished, 8);
  // The count is 0 once wait has returned.
  EXPECT_EQ(wg.count(), 0);
  for (auto& t : ts) t.join();
}

TEST(WaitGroup, ZeroCountDoesNotWait) {
  WaitGroup wg;
  wg.wait();
  wg.add(3);
  // add takes negative deltas, so 3 then −3 brings the count back to zero and wait returns at
  // once.
  wg.add(-3);
  wg.wait();
  // With a zero count, a deadline that has already passed still yields true.
  EXPECT_TRUE(wg.waiter().waitUntil(Clock::now()));
}

TEST(WaitGroup, ManyWaitersFromManyThreads) {
  WaitGroup wg;
  wg.add(1);
  std::atomic<int> woke{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 6; ++i)
    ws.emplace_back([&] {
      wg.wait();
      ++woke;
    });
  // While the count is still 1, none of the six waiters gets past wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  // A single done that takes the count to zero releases every waiter.
  wg.done();
  for (auto& t : ws) t.join();
  EXPECT_EQ(woke, 6);
}

TEST(WaitGroup, WaiterDeadline) {
  WaitGroup wg;
  wg.add();
  auto start = Clock::now();
  EXPECT_FALSE(wg.waiter().waitUntil(start + 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  wg.done();
}

TEST(WaitGroup, WaiterOutlivesGroup) {
  auto wg = std::make_unique<WaitGroup>();
  WaitGroup::Waiter w = wg->waiter();
  wg.reset();
  // The Waiter outlives its group, and it reports done because the count was zero when the group
  // went away.
  EXPECT_TRUE(w.waitUntil(Clock::now()));
}

// done on a zero count would make it −1, and the aborting process must print this text.
TEST(WaitGroupDeathTest, NegativeCountAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.done();
      },
      "negative wait group count");
}

}  // namespace
}  // namespace ulmar
