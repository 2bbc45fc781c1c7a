/*
 * Covers WaitGroupTimeout, which waits on a WaitGroup for at most a given duration. It returns
 * true when the count reaches zero in time and false on timeout. A timeout leaves the tasks and
 * the count as they were. The upper bounds on elapsed time are wide, so they only separate a
 * prompt return from one that waited out the whole task. Several callers may wait on one group at
 * once. A waiter left behind by a timeout may outlast the group.
 */
#include "platform/waitgroup_timeout.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitGroupTimeout, FinishedGroupIsTrueAtOnce) {
  WaitGroup wg;
  const auto start = Clock::now();
  EXPECT_TRUE(WaitGroupTimeout(wg, 5s));
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(WaitGroupTimeout, TasksEndingWithinTheTime) {
  WaitGroup wg;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; ++i) {
    wg.add();
    ts.emplace_back([&] {
      // The three 1s sleeps run side by side, so the wait should last about one second rather than
      // three.
      std::this_thread::sleep_for(1s);
      wg.done();
    });
  }
  const auto start = Clock::now();
  EXPECT_TRUE(WaitGroupTimeout(wg, 5s));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4500ms);
}

TEST(WaitGroupTimeout, StuckTaskTimesOutAndIsLeftRunning) {
  WaitGroup wg;
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  wg.add();
  std::thread stuck([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
    wg.done();
  });
  const auto start = Clock::now();
  // The 200ms timeout ends the wait while the task is still spinning on release.
  EXPECT_FALSE(WaitGroupTimeout(wg, 200ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(ended);  // the wait never touched the task
  // A timeout does not count the task off, so the count is still 1.
  EXPECT_EQ(wg.count(), 1);
  release = true;
  stuck.join();
  // After release the task calls done, and wait returns on the zero count.
  wg.wait();
}

TEST(WaitGroupTimeout, ZeroOrNegativeTimeoutOnRunningGroup) {
  WaitGroup wg;
  wg.add();
  // On a group with a running task, zero and negative durations all give false, and the call
  // returns promptly.
  for (auto t : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    const auto start = Clock::now();
    EXPECT_FALSE(WaitGroupTimeout(wg, t));
    EXPECT_LT(Clock::now() - start, 3s);
  }
  wg.done();
}

TEST(WaitGroupTimeout, ZeroTimeoutOnFinishedGroupMayGoEitherWay) {
  WaitGroup wg;
  const auto start = Clock::now();
  (void)WaitGroupTimeout(wg, 0ns);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(WaitGroupTimeout, SeveralCallsOnOneGroup) {
  WaitGroup wg;
  wg.add();
  std::atomic<int> trues{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 5; ++i)
    callers.emplace_back([&] {
      // All five callers wait on the same group, and the single done below must turn each of them
      // true.
      if (WaitGroupTimeout(wg, 10s)) ++trues;
    });
  std::this_thread::sleep_for(50ms);
  wg.done();
  // Clearing the vector joins every jthread, so trues is final before it is checked.
  callers.clear();
  EXPECT_EQ(trues, 5);
}

TEST(WaitGroupTimeout, WaiterLeftBehindSurvivesTheGroup) {
  auto wg = std::make_unique<WaitGroup>();
  wg->add();
  EXPECT_FALSE(WaitGroupTimeout(*wg, 10ms));
  // The group object goes away while its waiter still waits; the waiter only holds shared state.
  wg.reset();
  // The sleep lets the waiter that the timed-out call left behind go on running after the group is
  // destroyed, before the test ends.
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace ulmar
