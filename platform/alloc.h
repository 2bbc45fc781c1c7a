#pragma once
// Clip buffers run to tens of megabytes. Mapped afresh for every clip, their pages are faulted
// in again each time, and on virtual machines that costs more than the work done on them. So
// large buffers come from a process-wide pool: a buffer given back goes to the next request of
// about its size with its pages still in place. Once the process has gone quiet for a few
// seconds, the pool's idle buffers are unmapped. What the pool keeps idle never exceeds what
// was in use at once over the last few seconds: a block beyond that is unmapped at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace ulmar {

// Smaller buffers come from the heap.
inline constexpr std::size_t largeBufferMin = std::size_t{256} << 10;

class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;

  // How far back the peak in use reaches that bounds what the pool keeps.
  static constexpr Clock::duration recentPeakSpan = std::chrono::seconds(8);

  // Keeps at most maxIdleBytes of given-back blocks, and no more than the peak in use over
  // the last recentSpan allows; any beyond are unmapped at once.
  explicit BufferPool(std::size_t maxIdleBytes, Clock::duration recentSpan = recentPeakSpan);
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
  // An idle block for n, as take would give, or none: never maps one.
  Block takeIdle(std::size_t n) noexcept;
  // b, from take or grow of this pool, grown to hold n bytes with its contents kept (its pages
  // are moved, not copied). Throws std::bad_alloc, b unchanged, when there is no memory.
  Block grow(Block b, std::size_t n);
  // b must come from take or grow of this pool. When it cannot be kept (no memory to list
  // it), it is unmapped.
  void give(Block b) noexcept;

  // Unmaps the idle blocks that have waited at least age, and those beyond the recent peak
  // in use; the bytes unmapped.
  std::size_t release(Clock::duration age) noexcept;

  std::size_t idleBytes() const;
  // From now on keeps at most maxIdleBytes; what is idle beyond that is unmapped.
  void setMaxIdleBytes(std::size_t maxIdleBytes);
  std::size_t inUseBytes() const;
  // Changes on every take and give, so that a watcher can tell a quiet pool.
  std::uint64_t activity() const;
  // Counts as a take or a give: memory was given back elsewhere (the heap), say.
  void noteActivity() noexcept;

  // Bytes mapped for a request of n: page-sized classes an eighth of a power of two apart,
  // so that no more than an eighth of n is mapped beyond it.
  static std::size_t capacityFor(std::size_t n);

 private:
  struct Idle {
    void* p;
    Clock::time_point since;
  };
  class Unmapper;
  Block fromIdle(std::size_t cap);
  void dropOldest(Unmapper& gone);
  // Under mu_, before inUse_ changes: the slots passed since the last call saw inUse_.
  void moveTo(Clock::time_point now);
  // Under mu_, once inUse_ is up to date: drops the oldest idle blocks while more is idle
  // than idleLimit().
  void keepWithinPeak(Unmapper& gone);
  // The peak in use over the recent span, or maxIdle_ when lower.
  std::size_t idleLimit() const;

  std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::map<std::size_t, std::vector<Idle>> idle_;  // by capacity, oldest first
  std::size_t idleBytes_ = 0;
  std::size_t inUse_ = 0;
  std::uint64_t activity_ = 0;
  // The highest in use of each slot of the recent span, a ring indexed by slot number.
  static constexpr std::size_t peakSlots = 8;
  Clock::duration slotSpan_;
  std::int64_t slot_ = 0;
  std::size_t peaks_[peakSlots] = {};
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

  // Now n bytes, the first min(n, size()) kept; a pooled buffer grows by moving its pages,
  // one from the heap moves to the pool once it is large. A buffer expected to grow on to
  // willReach bytes takes an idle pooled block of that size now when there is one, so that
  // growing on costs nothing. Throws std::bad_alloc, the buffer unchanged, when there is no
  // memory.
  void resize(std::size_t n, std::size_t willReach = 0);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void reset() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  BufferPool* pool_ = nullptr;  // null: from the heap
};

// An allocator for containers whose large buffers are passing work (a picture converted and
// encoded on some thread): from largeBufferPool() from largeBufferMin on, from the heap below.
// On the heap, such buffers would stay with the malloc arena of each thread that made them,
// beyond what trimming the heap gives back.
template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() >> 2) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < largeBufferMin) return static_cast<T*>(::operator new(bytes));
    // The block's capacity goes in front of the elements: give needs it back.
    const BufferPool::Block b = largeBufferPool().take(bytes + header);
    *reinterpret_cast<std::size_t*>(b.data) = b.capacity;
    return reinterpret_cast<T*>(b.data + header);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < largeBufferMin) {
      ::operator delete(p);
      return;
    }
    auto* base = reinterpret_cast<std::uint8_t*>(p) - header;
    largeBufferPool().give(BufferPool::Block{base, *reinterpret_cast<std::size_t*>(base)});
  }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t header = 64;
};

// Starts, once per process, the task that gives memory back: once the process has gone quiet
// for a few seconds, the pool's idle blocks are unmapped; while it is busy, only blocks unused
// for half a minute, or beyond the recent peak in use, go. Once no buffer has been taken or
// given for a few seconds, busy or not, the heap's free pages are handed back to the system.
// Runs with every signal blocked. Without it (it could not start), the pool keeps nothing.
// Also fixes the size from which the allocator maps a block of its own, so that large buffers
// of any thread go back to the system once freed.
void startMemoryTrimmer();

// What a part of the process keeps only to reuse it (copies of a cascade and their buffers,
// say) goes when the process has gone quiet: hook runs on the trimmer's task each time the
// process goes quiet, before the pool's idle blocks and the heap's free pages are handed back.
// A few hooks per process; false when there is no room for another.
using QuietHook = void (*)() noexcept;
bool whenQuiet(QuietHook hook) noexcept;

}  // namespace ulmar
