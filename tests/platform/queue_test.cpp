/*
 * Checks BoundedQueue, a fixed-capacity FIFO shared between threads. put blocks while the queue is
 * full and tryPut refuses instead; get blocks while it is empty. close fails every put but still
 * hands out what was queued. Stop tokens and deadlines end waits. getUntil and getFor report why
 * they returned through QueueStatus, and an item already queued wins over a passed deadline or a
 * requested stop.
 */
#include "platform/queue.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until cond holds, for at most 10 s.
template <typename F>
bool eventually(F cond) {
  const auto end = Clock::now() + 10s;
  // After the loop, cond is checked one last time, so a condition that turns true right at the 10
  // s mark still counts.
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(BoundedQueue, FifoAndTryPut) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.put(2));
  // Two items fill a capacity of two, so tryPut refuses without blocking.
  EXPECT_FALSE(q.tryPut(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.get(), 1);
  // The get freed one slot, so tryPut succeeds again, and 4 is served after 2 in FIFO order.
  EXPECT_TRUE(q.tryPut(4));
  EXPECT_EQ(q.get(), 2);
  EXPECT_EQ(q.get(), 4);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.put(std::make_unique<int>(5)));
  auto v = q.get();
  // v tests the optional returned by get, and *v tests the unique_ptr moved out of the queue.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

TEST(BoundedQueue, PutBlocksUntilRoom) {
  BoundedQueue<int> q(1);
  q.put(1);
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(q.put(2));
    done = true;
  });
  // After 50 ms the put must still be blocked on the full queue. The get then frees the slot it
  // waits for.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(q.get(), 1);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(q.get(), 2);
}

TEST(BoundedQueue, CloseFailsBlockedPutAndDrainsGets) {
  BoundedQueue<int> q(1);
  q.put(1);
  std::atomic<int> result{-1};
  // -1 until the put returns, then 1 for success or 0 for failure.
  std::jthread t([&] { result = q.put(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  q.close();
  EXPECT_TRUE(eventually([&] { return result.load() == 0; }));
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.put(3));
  EXPECT_FALSE(q.tryPut(3));
  EXPECT_EQ(q.get(), 1);  // what was queued is still handed out
  // Once closed and drained, get returns nullopt instead of blocking.
  EXPECT_EQ(q.get(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedGet) {
  BoundedQueue<int> q(4);
  std::atomic<bool> ended{false};
  std::jthread t([&] {
    EXPECT_EQ(q.get(), std::nullopt);
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  q.close();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(BoundedQueue, StopTokenEndsWaits) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  full.put(1);
  std::stop_source src;
  std::atomic<int> ended{0};
  std::jthread getter([&] {
    EXPECT_EQ(empty.get(src.get_token()), std::nullopt);
    ++ended;
  });
  std::jthread putter([&] {
    EXPECT_FALSE(full.put(2, src.get_token()));
    ++ended;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended, 0);
  src.request_stop();
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
  // The stopped put added nothing, so the full queue still holds only its first item.
  EXPECT_EQ(full.size(), 1u);
}

TEST(BoundedQueue, GetUntilReportsWhy) {
  BoundedQueue<int> q(2);
  std::stop_source src;
  auto start = Clock::now();
  // Nothing arrives, so the call waits out the full 50 ms and reports TimedOut. The result then
  // tests false.
  auto r = q.getUntil(src.get_token(), start + 50ms);
  EXPECT_EQ(r.status, QueueStatus::TimedOut);
  EXPECT_FALSE(r);
  EXPECT_GE(Clock::now() - start, 50ms);

  q.put(7);
  r = q.getFor(src.get_token(), 0ms);  // an item that is there wins over the deadline
  ASSERT_EQ(r.status, QueueStatus::Item);
  EXPECT_EQ(*r.item, 7);

  src.request_stop();
  q.put(8);
  r = q.getFor(src.get_token(), 10s);  // and over a stop
  EXPECT_EQ(r.status, QueueStatus::Item);
  start = Clock::now();
  // The queue is now empty and the stop was requested, so Stopped comes back at once rather than
  // after 10 s.
  r = q.getFor(src.get_token(), 10s);
  EXPECT_EQ(r.status, QueueStatus::Stopped);
  EXPECT_LT(Clock::now() - start, 5s);

  q.close();
  // A default stop_token can never be stopped, so the only way out is the close, reported as
  // Closed.
  r = q.getFor(std::stop_token{}, 10s);
  EXPECT_EQ(r.status, QueueStatus::Closed);
}

TEST(BoundedQueue, GetUntilWakesForItem) {
  BoundedQueue<int> q(1);
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    q.put(3);
  });
  auto r = q.getFor(std::stop_token{}, 20s);
  ASSERT_EQ(r.status, QueueStatus::Item);
  EXPECT_EQ(*r.item, 3);
}

// Four producers each put 1..2000 through a queue of three slots, and four consumers read until
// get returns nullopt. The inner block joins the producers before the close, so every item is
// queued first. The outer block then joins the consumers once they have drained it. Each producer
// adds 2000 * 2001 / 2 = 2001000, so the sum is 8004000.
TEST(BoundedQueue, ManyProducersAndConsumers) {
  BoundedQueue<int> q(3);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 4; ++c)
      consumers.emplace_back([&] {
        while (auto v = q.get()) {
          sum += *v;
          ++count;
        }
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(q.put(i));
        });
    }
    // Only after this close can the consumers' get return nullopt and end their loops.
    q.close();
  }
  EXPECT_EQ(count, 4 * kPer);
  EXPECT_EQ(sum, 4L * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace ulmar
