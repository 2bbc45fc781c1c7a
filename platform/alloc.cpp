#include "platform/alloc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <csignal>
#include <cstring>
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

#include "platform/guard.h"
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
// glibc's own starting value, kept fixed.
constexpr std::size_t mmapThreshold = std::size_t{128} << 10;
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

// Blocks to unmap once the pool's lock is gone; at once, under the lock, when there is no
// memory left to list them.
class BufferPool::Unmapper {
 public:
  Unmapper() = default;
  Unmapper(const Unmapper&) = delete;
  Unmapper& operator=(const Unmapper&) = delete;
  ~Unmapper() { flush(); }

  void add(void* p, std::size_t len) noexcept {
    if (len == 0) return;
    bytes_ += len;
    if (!direct_) {
      try {
        list_.emplace_back(p, len);
        return;
      } catch (...) {
        direct_ = true;
      }
    }
    ::munmap(p, len);
  }

  // Unmaps what was listed; all the bytes given to add.
  std::size_t flush() noexcept {
    for (auto [p, len] : list_) ::munmap(p, len);
    list_.clear();
    return bytes_;
  }

 private:
  std::vector<std::pair<void*, std::size_t>> list_;
  std::size_t bytes_ = 0;
  bool direct_ = false;
};

BufferPool::BufferPool(std::size_t maxIdleBytes, Clock::duration recentSpan)
    : maxIdle_(maxIdleBytes), slotSpan_(std::max<Clock::duration>(recentSpan / static_cast<Clock::rep>(peakSlots), Clock::duration(1))) {}

BufferPool::~BufferPool() { release(Clock::duration::zero()); }

std::size_t BufferPool::capacityFor(std::size_t n) {
  if (n > (std::numeric_limits<std::size_t>::max() >> 2)) throw std::bad_alloc();
  if (n == 0) n = 1;
  const std::size_t step = std::max(pageSize, std::bit_floor(n) / 8);
  return roundUp(n, step);
}

std::size_t BufferPool::idleLimit() const {
  std::size_t peak = inUse_;
  for (std::size_t p : peaks_) peak = std::max(peak, p);
  return std::min(maxIdle_, peak);
}

void BufferPool::dropOldest(Unmapper& gone) {
  auto oldest = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (it->second.front().since < oldest->second.front().since) oldest = it;
  gone.add(oldest->second.front().p, oldest->first);
  oldest->second.erase(oldest->second.begin());
  idleBytes_ -= oldest->first;
  if (oldest->second.empty()) idle_.erase(oldest);
}

void BufferPool::moveTo(Clock::time_point now) {
  const std::int64_t slot = now.time_since_epoch() / slotSpan_;
  if (slot == slot_) return;
  // Nothing was taken or given in the slots passed since: each saw inUse_ throughout.
  const std::int64_t passed = std::clamp<std::int64_t>(slot - slot_, 1, peakSlots);
  for (std::int64_t k = 0; k < passed; ++k) peaks_[static_cast<std::size_t>(slot - k) % peakSlots] = inUse_;
  slot_ = slot;
}

void BufferPool::keepWithinPeak(Unmapper& gone) {
  auto& current = peaks_[static_cast<std::size_t>(slot_) % peakSlots];
  current = std::max(current, inUse_);
  while (idleBytes_ > idleLimit()) dropOldest(gone);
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
    Unmapper gone;
    std::lock_guard lk(mu_);
    ++activity_;
    moveTo(Clock::now());
    Block b = fromIdle(cap);
    inUse_ += b.data ? b.capacity : cap;
    keepWithinPeak(gone);
    if (b.data) return b;
  }
  std::uint8_t* p = mapBlock(cap);
  if (!p) {
    // Idle blocks of other sizes may be what stands in the way.
    release(Clock::duration::zero());
    p = mapBlock(cap);
  }
  if (!p) {
    std::lock_guard lk(mu_);
    inUse_ -= cap;
    throw std::bad_alloc();
  }
  return Block{p, cap};
}

BufferPool::Block BufferPool::takeIdle(std::size_t n) noexcept {
  if (n > (std::numeric_limits<std::size_t>::max() >> 2)) return {};
  Unmapper gone;
  std::lock_guard lk(mu_);
  Block b = fromIdle(capacityFor(n));
  if (!b.data) return b;
  ++activity_;
  moveTo(Clock::now());
  inUse_ += b.capacity;
  keepWithinPeak(gone);
  return b;
}

BufferPool::Block BufferPool::grow(Block b, std::size_t n) {
  const std::size_t cap = capacityFor(n);
  if (cap <= b.capacity) return b;
  {
    Unmapper gone;
    std::lock_guard lk(mu_);
    ++activity_;
    moveTo(Clock::now());
    inUse_ += cap - b.capacity;
    keepWithinPeak(gone);
  }
  void* p = ::mremap(b.data, b.capacity, cap, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    release(Clock::duration::zero());
    p = ::mremap(b.data, b.capacity, cap, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    std::lock_guard lk(mu_);
    inUse_ -= cap - b.capacity;
    throw std::bad_alloc();
  }
  if (cap >= hugePage) (void)::madvise(p, cap, MADV_HUGEPAGE);
  return Block{static_cast<std::uint8_t*>(p), cap};
}

void BufferPool::give(Block b) noexcept {
  if (!b.data) return;
  Unmapper gone;
  {
    std::lock_guard lk(mu_);
    ++activity_;
    const auto now = Clock::now();
    moveTo(now);
    inUse_ -= std::min(inUse_, b.capacity);
    keepWithinPeak(gone);
    if (b.capacity <= idleLimit()) {
      try {
        auto it = idle_.try_emplace(b.capacity).first;
        try {
          it->second.push_back(Idle{b.data, now});
        } catch (...) {
          // No list may stay behind empty.
          if (it->second.empty()) idle_.erase(it);
          throw;
        }
        idleBytes_ += b.capacity;
        // The block just given back stays; the oldest make room for it.
        keepWithinPeak(gone);
        return;
      } catch (...) {
        // Kept only while there is memory to list it.
      }
    }
  }
  ::munmap(b.data, b.capacity);
}

std::size_t BufferPool::release(Clock::duration age) noexcept {
  Unmapper gone;
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    moveTo(now);
    keepWithinPeak(gone);
    const auto cutoff = now - age;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      std::size_t k = 0;
      while (k < list.size() && list[k].since <= cutoff) gone.add(list[k++].p, it->first);
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
      idleBytes_ -= k * it->first;
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  // Unmapping takes the kernel's time, not the pool's lock.
  return gone.flush();
}

void BufferPool::setMaxIdleBytes(std::size_t maxIdleBytes) {
  Unmapper gone;
  std::lock_guard lk(mu_);
  maxIdle_ = maxIdleBytes;
  moveTo(Clock::now());
  keepWithinPeak(gone);
}

std::size_t BufferPool::idleBytes() const {
  std::lock_guard lk(mu_);
  return idleBytes_;
}

std::size_t BufferPool::inUseBytes() const {
  std::lock_guard lk(mu_);
  return inUse_;
}

std::uint64_t BufferPool::activity() const {
  std::lock_guard lk(mu_);
  return activity_;
}

void BufferPool::noteActivity() noexcept {
  std::lock_guard lk(mu_);
  ++activity_;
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

void LargeBuffer::resize(std::size_t n, std::size_t willReach) {
  if (n <= capacity_) {
    size_ = n;
    return;
  }
  if (willReach > n && willReach >= largeBufferMin) {
    BufferPool& pool = pool_ ? *pool_ : largeBufferPool();
    if (const BufferPool::Block b = pool.takeIdle(willReach); b.data) {
      LargeBuffer bigger;
      bigger.data_ = b.data;
      bigger.capacity_ = b.capacity;
      bigger.pool_ = &pool;
      if (size_ > 0) std::memcpy(bigger.data_, data_, size_);
      bigger.size_ = n;
      *this = std::move(bigger);
      return;
    }
  }
  if (pool_) {
    const BufferPool::Block b = pool_->grow(BufferPool::Block{data_, capacity_}, n);
    data_ = b.data;
    capacity_ = b.capacity;
    size_ = n;
    return;
  }
  LargeBuffer bigger(n);
  if (size_ > 0) std::memcpy(bigger.data_, data_, size_);
  *this = std::move(bigger);
}

void LargeBuffer::reset() noexcept {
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

std::array<std::atomic<QuietHook>, 4> quietHooks{};

// Gives memory back once a second; every tick's fault costs that tick only.
class Trimmer {
 public:
  Trimmer()
      : seen_(pool_.activity()), cpu_(othersCpu()), quietSince_(Clock::now()), poolQuietSince_(quietSince_) {}

  [[noreturn]] void run() {
    for (;;) {
      std::this_thread::sleep_for(trimTick);
      guarded([&] { tick(); }, [](std::string_view fault) { log::printf("memory trimmer: {}", fault); });
    }
  }

 private:
  using Clock = BufferPool::Clock;

  static std::chrono::nanoseconds othersCpu() {
    return cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID);
  }

  void tick() {
    const auto now = Clock::now();
    const std::uint64_t activity = pool_.activity();
    const auto used = othersCpu();
    const bool taken = activity != seen_;
    if (taken) {
      seen_ = activity;
      poolQuietSince_ = now;
      heapTrimmed_ = false;
    }
    if (taken || used - cpu_ > busyCpu) quietSince_ = now;
    cpu_ = used;
    const bool quiet = now - quietSince_ >= idleAfter;
    if (quiet && !hooksRan_) {
      for (auto& h : quietHooks)
        if (const auto hook = h.load()) hook();
      hooksRan_ = true;
      heapTrimmed_ = false;  // what the hooks let go of is trimmed too
    }
    if (!quiet) hooksRan_ = false;
    pool_.release(quiet ? Clock::duration::zero() : surplusAfter);
    // Once per spell without takes and gives, busy or not: what the heap holds free then is
    // left over from the work that took and gave (a burst of records, a sweep's evictions).
    if (now - poolQuietSince_ >= idleAfter && !heapTrimmed_) {
      ::malloc_trim(0);
      heapTrimmed_ = true;
    }
  }

  BufferPool& pool_ = largeBufferPool();
  std::uint64_t seen_;
  std::chrono::nanoseconds cpu_;
  Clock::time_point quietSince_;      // no take or give, next to no CPU time used
  Clock::time_point poolQuietSince_;  // no take or give
  bool heapTrimmed_ = false;
  bool hooksRan_ = false;  // in this quiet spell
};

}  // namespace

bool whenQuiet(QuietHook hook) noexcept {
  for (auto& h : quietHooks) {
    QuietHook none = nullptr;
    if (h.compare_exchange_strong(none, hook)) return true;
  }
  return false;
}

void startMemoryTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A threshold set once stays: left to itself, glibc raises it to the size of each large
    // block freed (up to 32 MiB), and later blocks below it come from the heap of the thread
    // that asks. A thread's heap hands back only what lies free at its top, and only on a free
    // that leaves more than twice that threshold there; the trim reaches the rest of it, never
    // the top. So a thread's large buffers (a cascade's for one frame, 20 MB) would stay
    // resident after the work has ended, one heap's worth per thread that did it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold));
    // The task must never take a stop signal meant for the program's own signal thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread([] {
        guarded([] { Trimmer().run(); },
                [](std::string_view fault) { log::printf("memory trimmer: {}", fault); });
      }).detach();
    } catch (const std::system_error& e) {
      log::printf("memory trimmer not started: {}", e.what());
      largeBufferPool().setMaxIdleBytes(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

}  // namespace ulmar
