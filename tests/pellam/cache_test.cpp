/*
 * Checks the frame cache, which keeps one record per key: store replaces the record, lookup hands
 * out shared records that stay whole after they are replaced or evicted, and sweep removes records
 * older than a lifetime and logs one line per eviction. The janitor tests run cacheJanitor on a
 * thread of their own against a Node, whose cacheTTL sets that lifetime, and end it through a
 * stop_source followed by a join. failing_alloc arms a failure of one allocation from inside the
 * janitor's thread, so the fault lands in the janitor and not in the test.
 */
#include "tests/support/failing_alloc.h"

#include "pellam/cache.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/state.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;

TEST(FrameCache, StoreReplacesAndReadersKeepTheirRecord) {
  FrameCache cache;
  EXPECT_EQ(cache.lookup("k"), nullptr);
  // The arguments after the bytes are read back here and in ConcurrentStoresAndLookups as width, a
  // fourth value, channels and timestamp.
  auto first = cache.store("k", Bytes::copyOf("abc"), 1, 1, 3, 7);
  auto held = cache.lookup("k");
  ASSERT_EQ(held, first);
  auto second = cache.store("k", Bytes::copyOf("defg"), 2, 2, 1, 8);
  EXPECT_EQ(cache.lookup("k"), second);
  EXPECT_GE(second->Updated.mono, first->Updated.mono);
  // The replaced record is whole and unchanged for whoever still holds it.
  EXPECT_EQ(held->PixelBytes.str(), "abc");
  EXPECT_EQ(held->Timestamp, 7u);
  EXPECT_EQ(held->Channels, 3);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FrameCache, SweepBoundaryIsStrict) {
  log::CaptureForTest capture;
  FrameCache cache;
  auto f = cache.store("cam", Bytes::copyOf("x"), 1, 1, 1, 1);
  const auto ttl = 30s;
  // An age equal to the lifetime still counts as fresh; one nanosecond more evicts, and the logged
  // age keeps that nanosecond, as in 30.000000001s.
  EXPECT_EQ(cache.sweep(f->Updated.mono + ttl, ttl), 0u);
  EXPECT_NE(cache.lookup("cam"), nullptr);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(cache.sweep(f->Updated.mono + ttl + 1ns, ttl), 1u);
  EXPECT_EQ(cache.lookup("cam"), nullptr);
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("Cache evicted: cam (age: 30.000000001s)"));
  // The evicted record stays valid for its holder.
  EXPECT_EQ(f->PixelBytes.str(), "x");
}

TEST(FrameCache, EvictedKeyIsEscapedInItsLine) {
  log::CaptureForTest capture;
  FrameCache cache;
  // The newline in the key is written out as a backslash and n, so the eviction stays a single log
  // line and no second line can be forged.
  auto f = cache.store("cam\nCache evicted: forged (age: 1s)", Bytes::copyOf("x"), 1, 1, 1, 1);
  EXPECT_EQ(cache.sweep(f->Updated.mono + 2s, 1s), 1u);
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("Cache evicted: cam\\nCache evicted: forged (age: 1s) (age: 2s)"));
}

TEST(FrameCache, Freshness) {
  CachedFrame f;
  f.Updated.mono = std::chrono::steady_clock::now();
  // The check is the one that sweep uses: fresh up to and including an age equal to the lifetime,
  // and never fresh under a negative lifetime, even at age zero.
  EXPECT_TRUE(isFresh(f, f.Updated.mono + 30s, 30s));
  EXPECT_FALSE(isFresh(f, f.Updated.mono + 30s + 1ns, 30s));
  EXPECT_FALSE(isFresh(f, f.Updated.mono, -1ns));
  EXPECT_FALSE(isFresh(f, f.Updated.mono + 1ms, -5s));
}

TEST(FrameCache, NegativeLifetimeEvictsAtFirstSweep) {
  log::CaptureForTest capture;
  FrameCache cache;
  cache.store("a", Bytes(), 0, 0, 0, 0);
  // The empty key is a key of its own, so the cache holds two records and the sweep evicts both.
  cache.store("", Bytes(), 0, 0, 0, 0);
  EXPECT_EQ(cache.sweepNow(-1s), 2u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(capture.lines().size(), 2u);
}

// Runs the janitor every period until the cache is empty, for 10 s at most; onThread runs
// first on the janitor's own thread.
void sweepUntilEmpty(Node& node, std::chrono::nanoseconds period, const std::function<void()>& onThread = {}) {
  std::stop_source stop;
  std::thread janitor([&] {
    if (onThread) onThread();
    cacheJanitor(stop.get_token(), node, period);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The cache is polled every 10 ms; stopping and joining afterwards ends the janitor even when
  // the deadline passed first.
  while (node.cache.size() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop.request_stop();
  janitor.join();
}

TEST(Janitor, SweepsPeriodicallyAndStops) {
  log::CaptureForTest capture;
  Node node;
  // The first sweep comes one period, 100 ms, after the start, when the record is already older
  // than 50 ms.
  node.cacheTTL = 50ms;
  node.cache.store("old", Bytes::copyOf("x"), 1, 1, 1, 1);
  sweepUntilEmpty(node, 100ms);
  EXPECT_EQ(node.cache.size(), 0u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0], ::testing::StartsWith("Cache evicted: old (age: "));
}

// No memory for a moment, in the wait for the tick or in the sweep (an eviction's line): the
// fault is logged, the node goes on, and the next tick sweeps again.
TEST(Janitor, AFaultCostsThatTickOnly) {
  struct Case {
    const char* where;
    long allocationsBefore;  // the wait makes one
  };
  // With 0 the failing allocation is the wait's own; with 1 the wait's allocation goes through and
  // the next one, escaping the first evicted key's line, fails.
  for (const Case& c : {Case{"in the wait", 0}, Case{"in the sweep", 1}}) {
    SCOPED_TRACE(c.where);
    log::CaptureForTest capture;
    Node node;
    // A negative lifetime makes every record due at the first sweep that runs.
    node.cacheTTL = -1s;
    // Keys too long to be escaped without an allocation.
    node.cache.store("alice--front/0-long-key", Bytes(), 0, 0, 0, 0);
    node.cache.store("bob--back/2-long-key-too", Bytes(), 0, 0, 0, 0);
    sweepUntilEmpty(node, 100ms, [&] { failing_alloc::arm(c.allocationsBefore, 1); });
    EXPECT_EQ(node.cache.size(), 0u);
    // Both lines must appear, so a tick after the failed one still sweeps and logs its evictions.
    EXPECT_THAT(capture.lines(), ::testing::Contains("Cache sweep error: std::bad_alloc"));
    EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::StartsWith("Cache evicted: alice--front/0-long-key (age: ")));
  }
}

TEST(Janitor, FirstSweepComesOnePeriodAfterStart) {
  Node node;
  node.cacheTTL = -1s;
  std::stop_source stop;
  node.cache.store("k", Bytes(), 0, 0, 0, 0);
  std::thread janitor([&] { cacheJanitor(stop.get_token(), node, 5s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node.cache.size(), 1u);
  stop.request_stop();
  janitor.join();
}

TEST(FrameCache, ConcurrentStoresAndLookups) {
  FrameCache cache;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        if (auto f = cache.lookup("k")) {
          // Each store keeps the byte count equal to the width, so a reader that saw any other
          // pairing would have caught a half-written record.
          if (f->PixelBytes.size() != f->Width) std::abort();
          seen++;
        }
      }
    });
  for (std::uint64_t n = 1; n < 2000; ++n)
    cache.store("k", Bytes(std::vector<std::uint8_t>(n % 97 + 1)), n % 97 + 1, 1, 1, n);
  done = true;
  for (auto& t : readers) t.join();
  // The last store has n = 1999, and no reader can replace it.
  EXPECT_EQ(cache.lookup("k")->Timestamp, 1999u);
}
