// The cache janitor when a sweep fails (no memory for an eviction's line): the fault is
// logged, the node goes on, and the next tick sweeps again.
#include "tests/failing_alloc.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/cache.h"
#include "pellam/state.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;

TEST(Janitor, AFaultInASweepCostsThatSweepOnly) {
  log::CaptureForTest capture;
  Node node;
  node.cacheTTL = -1s;
  std::stop_source stop;
  std::thread janitor([&] {
    failing_alloc::mark();
    cacheJanitor(stop.get_token(), node, 100ms);
  });
  // Keys too long to be escaped without an allocation.
  node.cache.store("alice--front/0-long-key", Bytes(), 0, 0, 0, 0);
  node.cache.store("bob--back/2-long-key-too", Bytes(), 0, 0, 0, 0);
  failing_alloc::failNext(1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (node.cache.size() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.cache.size(), 0u);
  stop.request_stop();
  janitor.join();
  EXPECT_THAT(capture.lines(), ::testing::Contains("Cache sweep error: std::bad_alloc"));
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::StartsWith("Cache evicted: alice--front/0-long-key (age: ")));
}
