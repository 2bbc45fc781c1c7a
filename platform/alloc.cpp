#include "platform/alloc.h"

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include "platform/log.h"

namespace ulmar {
namespace {

constexpr std::size_t pageSize = 4096;
constexpr std::size_t hugePage = std::size_t{2} << 20;
// What the process pool keeps idle at most. The pool holds only what was in use at once, which
// the nodes' slots and queues bound; this caps it further. Four encrypted clips in a
// classifier's workers take about 720 MiB.
constexpr std::size_t processMaxIdle = std::size_t{2} << 30;
// Once the process has been quiet this long (no buffer taken or given, next to no CPU time
// used), every idle block is unmapped and the heap is trimmed.
constexpr auto idleAfter = std::chrono::seconds(3);
// While it is busy, a block that no request has taken for this long is surplus, say from a
// burst: a clip's work (a classification, say) may well take many seconds between two uses.
constexpr auto surplusAfter = std::chrono::seconds(30);
constexpr auto trimTick = std::chrono::seconds(1);
// CPU time per tick, the trimmer's own left out, above which the process counts as busy.
constexpr auto busyCpu = std::chrono::milliseconds(20);

std::size_t roundUp(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

std::uint8_t* mapAnon(std::size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Blocks of whole huge pages start on a huge-page boundary, so that the kernel can back
// them with huge pages (transparent huge pages here are given on request only).
std::uint8_t* mapBlock(std::size_t cap) {
  if (cap < hugePage) return mapAnon(cap);
  if (std::uint8_t* raw = mapAnon(cap + hugePage)) {
    const auto at = roundUp(reinterpret_cast<std::uintptr_t>(raw), hugePage);
    auto* p = reinterpret_cast<std::uint8_t*>(at);
    const std::size_t head = static_cast<std::size_t>(p - raw);
    if (head > 0) ::munmap(raw, head);
    if (hugePage - head > 0) ::munmap(p + cap, hugePage - head);
    (void)::madvise(p, cap, MADV_HUGEPAGE);
    return p;
  }
  // Near an address-space limit the slack may be what does not fit.
  return mapAnon(cap);
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

BufferPool::BufferPool(std::size_t maxIdleBytes) : maxIdle_(maxIdleBytes) {}

BufferPool::~BufferPool() { release(Clock::duration::zero()); }

std::size_t BufferPool::capacityFor(std::size_t n) {
  if (n > (std::numeric_limits<std::size_t>::max() >> 2)) throw std::bad_alloc();
  if (n == 0) n = 1;
  const std::size_t step = std::max(pageSize, std::bit_floor(n) / 8);
  const std::size_t cap = roundUp(n, step);
  return cap >= hugePage ? roundUp(cap, hugePage) : cap;
}

BufferPool::Block BufferPool::fromIdle(std::size_t cap) {
  // A block up to a quarter larger serves as well: its extra pages are not touched.
  auto it = idle_.lower_bound(cap);
  if (it == idle_.end() || it->first > cap + cap / 4) return {};
  // The most recently given back: its pages are the likeliest still in the caches.
  Block b{static_cast<std::uint8_t*>(it->second.back().p), it->first};
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  idleBytes_ -= b.capacity;
  return b;
}

BufferPool::Block BufferPool::take(std::size_t n) {
  const std::size_t cap = capacityFor(n);
  {
    std::lock_guard lk(mu_);
    ++activity_;
    if (Block b = fromIdle(cap); b.data) return b;
  }
  std::uint8_t* p = mapBlock(cap);
  if (!p) {
    // Idle blocks of other sizes may be what stands in the way.
    release(Clock::duration::zero());
    p = mapBlock(cap);
  }
  if (!p) throw std::bad_alloc();
  return Block{p, cap};
}

void BufferPool::give(Block b) {
  if (!b.data) return;
  {
    std::lock_guard lk(mu_);
    ++activity_;
    if (b.capacity <= maxIdle_ - std::min(maxIdle_, idleBytes_)) {
      idle_[b.capacity].push_back(Idle{b.data, Clock::now()});
      idleBytes_ += b.capacity;
      return;
    }
  }
  ::munmap(b.data, b.capacity);
}

std::size_t BufferPool::release(Clock::duration age) {
  std::vector<std::pair<void*, std::size_t>> gone;
  {
    std::lock_guard lk(mu_);
    const auto cutoff = Clock::now() - age;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      std::size_t k = 0;
      while (k < list.size() && list[k].since <= cutoff) gone.emplace_back(list[k++].p, it->first);
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
      idleBytes_ -= k * it->first;
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  // Unmapping takes the kernel's time, not the pool's lock.
  std::size_t bytes = 0;
  for (auto [p, cap] : gone) {
    ::munmap(p, cap);
    bytes += cap;
  }
  return bytes;
}

void BufferPool::setMaxIdleBytes(std::size_t maxIdleBytes) {
  std::vector<std::pair<void*, std::size_t>> gone;
  {
    std::lock_guard lk(mu_);
    maxIdle_ = maxIdleBytes;
    while (idleBytes_ > maxIdle_) {
      // The oldest block of all goes first.
      auto oldest = idle_.begin();
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->second.front().since < oldest->second.front().since) oldest = it;
      gone.emplace_back(oldest->second.front().p, oldest->first);
      oldest->second.erase(oldest->second.begin());
      idleBytes_ -= oldest->first;
      if (oldest->second.empty()) idle_.erase(oldest);
    }
  }
  for (auto [p, cap] : gone) ::munmap(p, cap);
}

std::size_t BufferPool::idleBytes() const {
  std::lock_guard lk(mu_);
  return idleBytes_;
}

std::uint64_t BufferPool::activity() const {
  std::lock_guard lk(mu_);
  return activity_;
}

BufferPool& largeBufferPool() {
  // Never destroyed: detached tasks may give buffers back while the process exits.
  static BufferPool* pool = new BufferPool(processMaxIdle);
  return *pool;
}

LargeBuffer::LargeBuffer(std::size_t n) {
  if (n >= largeBufferMin) {
    *this = LargeBuffer(largeBufferPool(), n);
    return;
  }
  data_ = new std::uint8_t[n == 0 ? 1 : n];
  size_ = n;
  capacity_ = n;
}

LargeBuffer::LargeBuffer(BufferPool& pool, std::size_t n) {
  const BufferPool::Block b = pool.take(n);
  data_ = b.data;
  size_ = n;
  capacity_ = b.capacity;
  pool_ = &pool;
}

LargeBuffer::~LargeBuffer() { reset(); }

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      pool_(std::exchange(o.pool_, nullptr)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    pool_ = std::exchange(o.pool_, nullptr);
  }
  return *this;
}

void LargeBuffer::reset() {
  if (!data_) return;
  if (pool_)
    pool_->give(BufferPool::Block{data_, capacity_});
  else
    delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  pool_ = nullptr;
}

namespace {

void trimLoop() {
  BufferPool& pool = largeBufferPool();
  using Clock = BufferPool::Clock;
  const auto othersCpu = [] { return cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID); };
  std::uint64_t seen = pool.activity();
  auto cpu = othersCpu();
  auto quietSince = Clock::now();
  bool heapTrimmed = false;
  for (;;) {
    std::this_thread::sleep_for(trimTick);
    const auto now = Clock::now();
    const std::uint64_t activity = pool.activity();
    const auto used = othersCpu();
    if (activity != seen || used - cpu > busyCpu) {
      seen = activity;
      quietSince = now;
      heapTrimmed = false;
    }
    cpu = used;
    if (now - quietSince < idleAfter) {
      pool.release(surplusAfter);
      continue;
    }
    pool.release(Clock::duration::zero());
    // Once per quiet spell: the heap's free pages only change while the process works.
    if (!heapTrimmed) {
      ::malloc_trim(0);
      heapTrimmed = true;
    }
  }
}

}  // namespace

void startMemoryTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The task must never take a stop signal meant for the program's own signal thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread(trimLoop).detach();
    } catch (const std::system_error& e) {
      log::printf("memory trimmer not started: {}", e.what());
      largeBufferPool().setMaxIdleBytes(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

}  // namespace ulmar
