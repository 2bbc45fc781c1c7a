#pragma once
// Clip buffers run to tens of megabytes. Mapped afresh for every clip, their pages are faulted
// in again each time, and on virtual machines that costs more than the work done on them. So
// large buffers come from a process-wide pool: a buffer given back goes to the next request of
// about its size with its pages still in place. Once the process has gone quiet for a few
// seconds, the pool's idle buffers are unmapped. The pool keeps only what was in use at once,
// which the nodes' slots and queues already bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ulmar {

// Smaller buffers come from the heap.
inline constexpr std::size_t largeBufferMin = std::size_t{256} << 10;

class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps at most maxIdleBytes of given-back blocks; any beyond are unmapped at once.
  explicit BufferPool(std::size_t maxIdleBytes);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  struct Block {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
  };

  // A block of at least n bytes, an idle one of about that size when there is one. Throws
  // std::bad_alloc when no memory can be mapped, like operator new.
  Block take(std::size_t n);
  // b must come from take of this pool.
  void give(Block b);

  // Unmaps the idle blocks that have waited at least age; the bytes unmapped.
  std::size_t release(Clock::duration age);

  std::size_t idleBytes() const;
  // From now on keeps at most maxIdleBytes; what is idle beyond that is unmapped.
  void setMaxIdleBytes(std::size_t maxIdleBytes);
  // Changes on every take and give, so that a watcher can tell a quiet pool.
  std::uint64_t activity() const;

  // Bytes mapped for a request of n: page-sized classes an eighth of a power of two apart,
  // whole huge pages from 2 MiB on.
  static std::size_t capacityFor(std::size_t n);

 private:
  struct Idle {
    void* p;
    Clock::time_point since;
  };
  Block fromIdle(std::size_t cap);

  std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::map<std::size_t, std::vector<Idle>> idle_;  // by capacity, oldest first
  std::size_t idleBytes_ = 0;
  std::uint64_t activity_ = 0;
};

// The pool of the process; it lives until the process ends.
BufferPool& largeBufferPool();

// Uninitialised bytes, owned alone: from largeBufferPool() from largeBufferMin on, from the
// heap below. Given back when destroyed.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t n);
  LargeBuffer(BufferPool& pool, std::size_t n);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void reset();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  BufferPool* pool_ = nullptr;  // null: from the heap
};

// Starts, once per process, the task that gives memory back: once the process has gone quiet
// for a few seconds, the pool's idle blocks are unmapped and the heap's free pages handed back
// to the system; while it is busy, only blocks unused for half a minute go. Runs with every
// signal blocked. Without it (it could not start), the pool keeps nothing.
void startMemoryTrimmer();

}  // namespace ulmar
