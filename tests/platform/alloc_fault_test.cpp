// The buffer pool with operator new failing: giving a block back and trimming throw nothing,
// and a block that cannot be kept is unmapped.
#include "tests/failing_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t frameBytes = 640 * 480 * 3;
constexpr std::size_t clipBytes = 50 * frameBytes;

bool mapped(const void* p) {
  unsigned char v = 0;
  return ::mincore(const_cast<void*>(p), 4096, &v) == 0;
}

TEST(BufferPoolFaults, AGiveThatCannotListItsBlockUnmapsIt) {
  struct Case {
    const char* name;
    long skip;
  };
  // A give's first allocation is the node of its size's list, the second the list's room.
  for (const Case& c : {Case{"no node", 0}, Case{"no room in the list", 1}}) {
    SCOPED_TRACE(c.name);
    BufferPool pool(256 * MiB);
    BufferPool::Block b = pool.take(frameBytes);
    std::memset(b.data, 1, frameBytes);
    bool threw = false;
    {
      failing_alloc::Armed armed(c.skip, 1 << 20);
      try {
        pool.give(b);
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(pool.idleBytes(), 0u);
    EXPECT_FALSE(mapped(b.data));
    // No empty list stays behind for the next request of that size.
    BufferPool::Block again = pool.take(frameBytes);
    std::memset(again.data, 2, frameBytes);
    pool.give(again);
    EXPECT_EQ(pool.idleBytes(), again.capacity);
  }
}

TEST(BufferPoolFaults, BuffersDestroyedOrMovedOntoWithoutMemoryEndNothing) {
  BufferPool pool(256 * MiB);
  std::uint8_t* frame = nullptr;
  std::uint8_t* clip = nullptr;
  {
    failing_alloc::Armed armed(0, 1 << 20);
    LargeBuffer a(pool, frameBytes);
    LargeBuffer b(pool, clipBytes);
    frame = a.data();
    clip = b.data();
    a = std::move(b);  // a's block goes back here, b's when a is destroyed
  }
  EXPECT_EQ(pool.idleBytes(), 0u);
  EXPECT_FALSE(mapped(frame));
  EXPECT_FALSE(mapped(clip));
}

TEST(BufferPoolFaults, ReleaseWithoutMemoryStillUnmaps) {
  BufferPool pool(512 * MiB);
  std::vector<BufferPool::Block> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(pool.take(clipBytes));
  for (auto& b : blocks) pool.give(b);
  std::size_t unmapped = 0;
  bool threw = false;
  {
    failing_alloc::Armed armed(0, 1 << 20);
    try {
      unmapped = pool.release(0s);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(unmapped, 4 * blocks[0].capacity);
  EXPECT_EQ(pool.idleBytes(), 0u);
  for (auto& b : blocks) EXPECT_FALSE(mapped(b.data));
}

}  // namespace
}  // namespace ulmar
