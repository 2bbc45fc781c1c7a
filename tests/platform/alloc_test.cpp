/*
 * Tests of the large-buffer pool and its users: which capacity class `capacityFor` picks for each
 * size, when a given-back block serves the next `take`, how the idle limit, block age and recent
 * peak use decide what stays mapped, and where `LargeBuffer` and `PooledAllocator` get memory
 * from. Pool tests pair `take` with `give` and then read `idleBytes` and `inUseBytes` to see where
 * each block went. The `LargeBuffer`, allocator and trimmer tests share the process-wide
 * `largeBufferPool`, so they call `release(0s)` first or measure against what was already there.
 */
#include "platform/alloc.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Minor faults of the calling thread only, so faults on other threads do not disturb the reuse
// check: a fresh mapping faults on the first write to each page, a kept block does not.
long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// The second field of /proc/self/statm is the whole process's resident page count, so the checks
// that use it leave slack for other allocations.
std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void touch(std::uint8_t* p, std::size_t n) { std::memset(p, 0x5a, n); }

TEST(BufferPool, CapacityClassesFitTheRequestClosely) {
  // Sizes on both sides of the likely boundaries. Each class must hold the request, be a whole
  // number of 4096-byte pages and waste at most an eighth plus one page: for n = 8 MiB the
  // capacity may be at most 8 MiB + 1 MiB + 4096.
  for (std::size_t n : {std::size_t{1}, std::size_t{4096}, largeBufferMin, frameBytes, frameBytes + 28,
                        2 * MiB - 1, 2 * MiB, 3 * MiB + 5, clipBytes, clipBytes + 4000, std::size_t{1} << 32}) {
    SCOPED_TRACE(n);
    const std::size_t cap = BufferPool::capacityFor(n);
    EXPECT_GE(cap, n);
    EXPECT_EQ(cap % 4096, 0u);
    EXPECT_LE(cap, n + n / 8 + 4096);
  }
  // Every size from the pool's smallest on, in steps that land on all sides of the classes.
  for (std::size_t n = largeBufferMin; n < 64 * MiB; n += n / 61 + 4093) {
    const std::size_t cap = BufferPool::capacityFor(n);
    ASSERT_GE(cap, n);
    ASSERT_LE(cap, n + n / 8 + 4096) << n;
  }
  // A frame and the same frame sealed (nonce and tag added) share a class.
  EXPECT_EQ(BufferPool::capacityFor(frameBytes), BufferPool::capacityFor(frameBytes + 28));
  // Rounding the largest size_t up to a page cannot fit in a size_t, and the pool must report this
  // with bad_alloc.
  EXPECT_THROW(BufferPool::capacityFor(~std::size_t{0}), std::bad_alloc);
}

TEST(BufferPool, AGivenBackBufferServesTheNextRequestOfAboutItsSize) {
  BufferPool pool(256 * MiB);
  struct Case {
    std::size_t first, next;
  };
  // The third case asks for a little less than the first, so a class must serve requests just
  // under its own size as well as just over it.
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
    // With 4 KiB pages, a freshly mapped clip block would take up to 46080000 / 4096 = 11250
    // faults, so a limit of 8 shows the pages were already present.
    EXPECT_LE(minorFaults() - before, 8);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(pool.idleBytes(), 0u);
    pool.give(b);
    // Unmaps the idle block so the next case starts from zero idle bytes, which the checks on
    // idleBytes rely on.
    pool.release(0s);
  }
}

TEST(BufferPool, ADifferentSizeGetsABlockOfItsOwn) {
  BufferPool pool(256 * MiB);
  BufferPool::Block big = pool.take(clipBytes);
  pool.give(big);
  BufferPool::Block small = pool.take(frameBytes);
  // The idle clip block is far larger than the frame's class, so it is not used and stays idle.
  EXPECT_NE(small.data, big.data);
  EXPECT_EQ(pool.idleBytes(), big.capacity);
  pool.give(small);
}

TEST(BufferPool, KeepsNoMoreIdleThanItsLimit) {
  const std::size_t cap = BufferPool::capacityFor(frameBytes);
  // The limit is exactly three frame-sized blocks, so of six given back, three must be unmapped.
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
  // Lowering the limit trims idle blocks at once; a limit of zero keeps none.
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
  // `release(age)` unmaps only blocks that have been idle at least that long and returns the bytes
  // it unmapped: none after an hour's limit, all four after 20ms with a 10ms limit.
  EXPECT_EQ(pool.release(1h), 0u);
  EXPECT_EQ(pool.idleBytes(), 4 * blocks[0].capacity);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.release(10ms), 4 * blocks[0].capacity);
  EXPECT_EQ(pool.idleBytes(), 0u);
  EXPECT_LE(residentBytes(), start + 16 * MiB);
}

// Resident pages of [p, p+n), a huge page counted whole as the kernel backs it.
std::size_t residentIn(const std::uint8_t* p, std::size_t n) {
  // `mincore` reports one byte per 4096-byte page, with the low bit set when the page is resident;
  // n is rounded up, so 4097 bytes need two entries. A failed call counts as nothing resident.
  std::vector<unsigned char> v((n + 4095) / 4096);
  if (::mincore(const_cast<std::uint8_t*>(p), n, v.data()) != 0) return 0;
  std::size_t pages = 0;
  for (unsigned char c : v) pages += c & 1;
  return pages * 4096;
}

TEST(BufferPool, ABlockCostsAboutItsRequestInResidentPages) {
  for (std::size_t n : {largeBufferMin, frameBytes, 2 * MiB - 1, 2 * MiB + 1, std::size_t{1280 * 720 * 3},
                        3 * MiB + 5, 4 * MiB + 1, 15 * MiB + 1, 33 * MiB, clipBytes}) {
    SCOPED_TRACE(n);
    // A limit of zero keeps nothing idle, so each case maps a block of its own.
    BufferPool pool(0);
    BufferPool::Block b = pool.take(n);
    touch(b.data, n);
    EXPECT_LE(residentIn(b.data, b.capacity), n + n / 8 + 4096);
    pool.give(b);
  }
}

// Requests of varying sizes, one at a time, as forged frames of 18 to 35 MB might come: what
// stays idle is never more than was in use at once.
TEST(BufferPool, IdleBlocksStayWithinThePeakInUse) {
  std::vector<std::size_t> ascending;
  // Sizes of 18 to 34 MB in steps of 2 MB, each plus 7 bytes so that none lies on a page boundary.
  for (std::size_t mb = 18; mb <= 35; mb += 2) ascending.push_back(mb * 1000 * 1000 + 7);
  std::vector<std::size_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::size_t> mixed;
  // Even positions take from the top end and odd ones from the bottom, so large and small
  // alternate: 34, 20, 30, 24 and so on.
  for (std::size_t i = 0; i < ascending.size(); ++i) mixed.push_back(ascending[i % 2 ? i : ascending.size() - 1 - i]);
  for (const std::vector<std::size_t>* order : {&ascending, &descending, &mixed}) {
    // The 2 GiB limit never trims here, so only the rule about peak use bounds the idle bytes.
    BufferPool pool(std::size_t{2} << 30);
    std::size_t peak = 0;
    for (std::size_t n : *order) {
      SCOPED_TRACE(n);
      BufferPool::Block b = pool.take(n);
      // Only one block is in use at a time, so the peak is the largest capacity taken so far.
      peak = std::max(peak, b.capacity);
      pool.give(b);
      EXPECT_LE(pool.idleBytes(), peak);
    }
  }
}

TEST(BufferPool, IdleBlocksBeyondWhatIsInUseGoOnceThePeakIsPast) {
  // The second argument is the span over which peak use is remembered.
  BufferPool pool(std::size_t{2} << 30, 200ms);
  BufferPool::Block small = pool.take(18 * MiB);
  BufferPool::Block big = pool.take(35 * MiB);
  pool.give(big);
  EXPECT_EQ(pool.idleBytes(), big.capacity);
  EXPECT_EQ(pool.inUseBytes(), small.capacity);
  // Once both in use at once is past, the idle block is more than what is in use: it goes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.idleBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
    // An hour's age limit cannot unmap the young idle block, so its going depends only on the peak
    // of the last 200ms being past.
    pool.release(1h);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.idleBytes(), 0u);
  // With the big block gone, only the small one was in use during the span, so it is kept.
  pool.give(small);
  EXPECT_EQ(pool.idleBytes(), small.capacity);
}

// A block held longer than the span was in use all that time: given back, it stays.
TEST(BufferPool, ABlockHeldLongerThanTheSpanStaysIdleWhenGivenBack) {
  BufferPool pool(std::size_t{2} << 30, 100ms);
  BufferPool::Block b = pool.take(35 * MiB);
  std::this_thread::sleep_for(300ms);
  pool.give(b);
  EXPECT_EQ(pool.idleBytes(), b.capacity);
  pool.release(0s);
}

TEST(BufferPool, ActivityCountsTakesAndGives) {
  BufferPool pool(64 * MiB);
  const auto a0 = pool.activity();
  BufferPool::Block b = pool.take(frameBytes);
  pool.give(b);
  // Each take and each give counts once.
  EXPECT_EQ(pool.activity(), a0 + 2);
}

TEST(LargeBuffer, SmallOnesComeFromTheHeapLargeOnesFromThePool) {
  BufferPool& pool = largeBufferPool();
  pool.release(0s);
  {
    // A default-built buffer has no data, while one of size zero still has a pointer; both, and
    // one just below `largeBufferMin`, leave the pool's idle bytes unchanged.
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
    // The move into `other` moved the first frame block, so at the end of the scope it goes back
    // as a second idle block.
    other = std::move(moved);  // other's own block goes back here
    EXPECT_EQ(pool.idleBytes(), BufferPool::capacityFor(frameBytes));
  }
  EXPECT_EQ(pool.idleBytes(), 2 * BufferPool::capacityFor(frameBytes));
  pool.release(0s);
}

TEST(LargeBuffer, ResizeKeepsTheBytesFromTheHeapIntoThePool) {
  BufferPool pool(256 * MiB);
  LargeBuffer b(pool, largeBufferMin);
  for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<std::uint8_t>(i * 7);
  // The buffer moves into a block of the 40 MiB class and its old block is no longer in use, as
  // the next check on inUseBytes shows.
  b.resize(40 * MiB);
  EXPECT_EQ(b.size(), 40 * MiB);
  EXPECT_EQ(pool.inUseBytes(), BufferPool::capacityFor(40 * MiB));
  for (std::size_t i = 0; i < largeBufferMin; ++i) ASSERT_EQ(b.data()[i], static_cast<std::uint8_t>(i * 7));
  touch(b.data(), b.size());
  b = LargeBuffer();
  EXPECT_EQ(pool.idleBytes(), BufferPool::capacityFor(40 * MiB));

  LargeBuffer heap(1000);
  std::memset(heap.data(), 9, 1000);
  heap.resize(3 * MiB);
  EXPECT_EQ(heap.data()[999], 9);
  touch(heap.data(), heap.size());
}

TEST(LargeBuffer, OwnPoolGetsItsBlockBack) {
  BufferPool pool(64 * MiB);
  { LargeBuffer b(pool, largeBufferMin); }
  EXPECT_EQ(pool.idleBytes(), BufferPool::capacityFor(largeBufferMin));
}

TEST(PooledAllocator, LargeContainersTakeTheirBufferFromThePoolAndGiveItBack) {
  BufferPool& pool = largeBufferPool();
  pool.release(0s);
  const std::size_t inUse = pool.inUseBytes();
  {
    // Half of `largeBufferMin` stays on the heap, so the pool's in-use bytes do not change.
    std::vector<std::uint8_t, PooledAllocator<std::uint8_t>> small(largeBufferMin / 2, 1);
    EXPECT_EQ(pool.inUseBytes(), inUse);
    std::vector<std::uint8_t, PooledAllocator<std::uint8_t>> big(frameBytes, 7);
    EXPECT_GE(pool.inUseBytes(), inUse + frameBytes);
    // The vector's growth copies the first elements into the new buffer, as the check on the last
    // old element shows.
    big.resize(2 * frameBytes, 8);
    EXPECT_EQ(big[frameBytes - 1], 7);
    EXPECT_EQ(big[2 * frameBytes - 1], 8);
  }
  EXPECT_EQ(pool.inUseBytes(), inUse);
  EXPECT_GE(pool.idleBytes(), frameBytes);
  pool.release(0s);
}

// The process-wide trimmer, as the programs start it.
TEST(MemoryTrimmer, UnmapsIdleBuffersAfterAFewSeconds) {
  BufferPool& pool = largeBufferPool();
  { LargeBuffer b(clipBytes); }
  EXPECT_GE(pool.idleBytes(), BufferPool::capacityFor(clipBytes));
  startMemoryTrimmer();
  // A second call must not start a second trimmer.
  startMemoryTrimmer();  // once per process
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.idleBytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

}  // namespace
}  // namespace ulmar
