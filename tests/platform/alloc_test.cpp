#include "platform/alloc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ulmar {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;
// A clip of 50 frames of 640x480x3, and one such frame.
constexpr std::size_t clipBytes = 50 * 640 * 480 * 3;
constexpr std::size_t frameBytes = 640 * 480 * 3;

long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void touch(std::uint8_t* p, std::size_t n) { std::memset(p, 0x5a, n); }

TEST(BufferPool, CapacityClassesFitTheRequestClosely) {
  for (std::size_t n : {std::size_t{1}, std::size_t{4096}, largeBufferMin, frameBytes, frameBytes + 28,
                        2 * MiB - 1, 2 * MiB, 3 * MiB + 5, clipBytes, clipBytes + 4000, std::size_t{1} << 32}) {
    SCOPED_TRACE(n);
    const std::size_t cap = BufferPool::capacityFor(n);
    EXPECT_GE(cap, n);
    EXPECT_EQ(cap % 4096, 0u);
    if (cap >= 2 * MiB) {
      EXPECT_EQ(cap % (2 * MiB), 0u);
      EXPECT_LE(cap, n + n / 8 + 2 * MiB);
    } else {
      EXPECT_LE(cap, n + n / 8 + 4096);
    }
  }
  // A frame and the same frame sealed (nonce and tag added) share a class.
  EXPECT_EQ(BufferPool::capacityFor(frameBytes), BufferPool::capacityFor(frameBytes + 28));
  EXPECT_THROW(BufferPool::capacityFor(~std::size_t{0}), std::bad_alloc);
}

TEST(BufferPool, AGivenBackBufferServesTheNextRequestOfAboutItsSize) {
  BufferPool pool(256 * MiB);
  struct Case {
    std::size_t first, next;
  };
  for (const Case& c : {Case{frameBytes, frameBytes + 28}, Case{clipBytes, clipBytes + 4000},
                        Case{clipBytes, clipBytes - 4000}}) {
    SCOPED_TRACE(c.first);
    BufferPool::Block a = pool.take(c.first);
    touch(a.data, c.first);
    pool.give(a);
    EXPECT_EQ(pool.idleBytes(), a.capacity);
    const long before = minorFaults();
    BufferPool::Block b = pool.take(c.next);
    // Its pages are already there: writing all of it faults nothing in.
    touch(b.data, c.next);
    EXPECT_LE(minorFaults() - before, 8);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(pool.idleBytes(), 0u);
    pool.give(b);
    pool.release(0s);
  }
}

TEST(BufferPool, ADifferentSizeGetsABlockOfItsOwn) {
  BufferPool pool(256 * MiB);
  BufferPool::Block big = pool.take(clipBytes);
  pool.give(big);
  BufferPool::Block small = pool.take(frameBytes);
  EXPECT_NE(small.data, big.data);
  EXPECT_EQ(pool.idleBytes(), big.capacity);
  pool.give(small);
}

TEST(BufferPool, KeepsNoMoreIdleThanItsLimit) {
  const std::size_t cap = BufferPool::capacityFor(frameBytes);
  BufferPool pool(3 * cap);
  std::vector<BufferPool::Block> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(pool.take(frameBytes));
  for (auto& b : blocks) {
    pool.give(b);
    EXPECT_LE(pool.idleBytes(), 3 * cap);
  }
  EXPECT_EQ(pool.idleBytes(), 3 * cap);
  // A block larger than the whole limit is unmapped at once.
  pool.give(pool.take(clipBytes));
  EXPECT_EQ(pool.idleBytes(), 3 * cap);
  pool.setMaxIdleBytes(cap);
  EXPECT_EQ(pool.idleBytes(), cap);
  pool.setMaxIdleBytes(0);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

TEST(BufferPool, ReleaseUnmapsIdleBlocksOnceTheyAreOldEnough) {
  BufferPool pool(512 * MiB);
  const std::size_t start = residentBytes();
  std::vector<BufferPool::Block> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(pool.take(clipBytes));
    touch(blocks.back().data, clipBytes);
  }
  for (auto& b : blocks) pool.give(b);
  EXPECT_GE(residentBytes(), start + 3 * clipBytes);
  EXPECT_EQ(pool.release(1h), 0u);
  EXPECT_EQ(pool.idleBytes(), 4 * blocks[0].capacity);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.release(10ms), 4 * blocks[0].capacity);
  EXPECT_EQ(pool.idleBytes(), 0u);
  EXPECT_LE(residentBytes(), start + 16 * MiB);
}

TEST(BufferPool, ActivityCountsTakesAndGives) {
  BufferPool pool(64 * MiB);
  const auto a0 = pool.activity();
  BufferPool::Block b = pool.take(frameBytes);
  pool.give(b);
  EXPECT_EQ(pool.activity(), a0 + 2);
}

TEST(LargeBuffer, SmallOnesComeFromTheHeapLargeOnesFromThePool) {
  BufferPool& pool = largeBufferPool();
  pool.release(0s);
  {
    LargeBuffer none;
    EXPECT_EQ(none.data(), nullptr);
    LargeBuffer empty(0);
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    LargeBuffer small(largeBufferMin - 1);
    EXPECT_EQ(small.size(), largeBufferMin - 1);
    touch(small.data(), small.size());
  }
  EXPECT_EQ(pool.idleBytes(), 0u);
  {
    LargeBuffer big(frameBytes);
    EXPECT_EQ(big.size(), frameBytes);
    touch(big.data(), big.size());
    LargeBuffer moved(std::move(big));
    EXPECT_EQ(big.data(), nullptr);
    EXPECT_EQ(moved.size(), frameBytes);
    LargeBuffer other(frameBytes);
    other = std::move(moved);  // other's own block goes back here
    EXPECT_EQ(pool.idleBytes(), BufferPool::capacityFor(frameBytes));
  }
  EXPECT_EQ(pool.idleBytes(), 2 * BufferPool::capacityFor(frameBytes));
  pool.release(0s);
}

TEST(LargeBuffer, OwnPoolGetsItsBlockBack) {
  BufferPool pool(64 * MiB);
  { LargeBuffer b(pool, largeBufferMin); }
  EXPECT_EQ(pool.idleBytes(), BufferPool::capacityFor(largeBufferMin));
}

// The process-wide trimmer, as the programs start it.
TEST(MemoryTrimmer, UnmapsIdleBuffersAfterAFewSeconds) {
  BufferPool& pool = largeBufferPool();
  { LargeBuffer b(clipBytes); }
  EXPECT_GE(pool.idleBytes(), BufferPool::capacityFor(clipBytes));
  startMemoryTrimmer();
  startMemoryTrimmer();  // once per process
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.idleBytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

}  // namespace
}  // namespace ulmar
