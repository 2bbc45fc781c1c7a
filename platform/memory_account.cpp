#include "platform/memory_account.h"

#include <algorithm>
#include <utility>

#include "platform/allowance.h"

namespace ulmar {

MemoryAccount::MemoryAccount(std::uint64_t capacity) : capacity_(capacity) {}

std::uint64_t MemoryAccount::capacityFor(std::uint64_t usable) noexcept {
  // The process besides what it holds for peers: a fixed part for code, libraries, stacks and
  // the allocator's own pages (an idle motion node is 18 MiB resident), and a share for the
  // rounding of held buffers to huge pages and size classes, which grows with what is held.
  constexpr std::uint64_t fixed = 64ull << 20;
  const std::uint64_t besides = fixed + usable / 8;
  return usable > besides ? usable - besides : 0;
}

MemoryAccount& MemoryAccount::process() {
  static MemoryAccount account(capacityFor(usableMemory()));
  return account;
}

void MemoryAccount::setWorkReserve(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  reserve_ = bytes;
  admitWaiters();
}

std::uint64_t MemoryAccount::workReserve() const noexcept {
  std::lock_guard lock(mu_);
  return reserve_;
}

std::uint64_t MemoryAccount::capacity() const noexcept { return capacity_; }

std::uint64_t MemoryAccount::held() const noexcept {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t MemoryAccount::waiting() const noexcept {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool MemoryAccount::fits(std::uint64_t bytes, Kind kind) const noexcept {
  const std::uint64_t room = kind == Kind::Work ? capacity_ : (capacity_ > reserve_ ? capacity_ - reserve_ : 0);
  if (bytes > room) return held_ == 0;
  return held_ <= room - bytes;
}

bool MemoryAccount::nothingAhead(Kind kind) const noexcept {
  return work_.head == nullptr && (kind == Kind::Work || peer_.head == nullptr);
}

void MemoryAccount::link(Waiter& w) noexcept {
  List& l = listOf(w.kind);
  w.prev = l.tail;
  w.next = nullptr;
  (l.tail ? l.tail->next : l.head) = &w;
  l.tail = &w;
  ++waiting_;
}

void MemoryAccount::unlink(Waiter& w) noexcept {
  List& l = listOf(w.kind);
  (w.prev ? w.prev->next : l.head) = w.next;
  (w.next ? w.next->prev : l.tail) = w.prev;
  w.prev = w.next = nullptr;
  --waiting_;
}

void MemoryAccount::admitWaiters() noexcept {
  for (;;) {
    Waiter* w = work_.head ? work_.head : peer_.head;
    if (w == nullptr) return;
    if (!fits(w->bytes, w->kind)) {
      w->poked = true;
      w->cv.notify_one();
      return;
    }
    unlink(*w);
    held_ += w->bytes;
    w->granted = true;
    w->cv.notify_one();
  }
}

std::uint64_t MemoryAccount::reclaim() noexcept {
  std::unique_lock lock(reclaimMu_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  std::uint64_t given = 0;
  for (auto& fn : reclaimers_) {
    try {
      given += fn();
    } catch (...) {
      // A reclaimer that fails gave nothing back; the waiter goes on waiting for releases.
    }
  }
  return given;
}

bool MemoryAccount::tryTake(std::uint64_t bytes, Kind kind) {
  if (bytes == 0) return true;
  std::lock_guard lock(mu_);
  if (!nothingAhead(kind) || !fits(bytes, kind)) return false;
  held_ += bytes;
  return true;
}

bool MemoryAccount::take(std::uint64_t bytes, Kind kind, std::stop_token stop,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (bytes == 0) return true;
  if (stop.stop_requested()) return false;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  if (tryTake(bytes, kind)) return true;
  reclaim();

  Waiter w;
  w.bytes = bytes;
  w.kind = kind;
  // Declared before the lock, so that it is destroyed after the lock is let go: its destructor
  // waits for a callback that is running, and the callback takes the lock.
  std::stop_callback wake(stop, [this, &w] {
    std::lock_guard g(mu_);
    w.cv.notify_one();
  });
  std::unique_lock lock(mu_);
  if (nothingAhead(kind) && fits(bytes, kind)) {
    held_ += bytes;
    return true;
  }
  link(w);
  for (;;) {
    if (w.granted) return true;
    if (stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline)) break;
    if (w.poked) {
      w.poked = false;
      lock.unlock();
      const std::uint64_t given = reclaim();
      lock.lock();
      if (given > 0) continue;
    }
    if (w.granted || w.poked) continue;
    if (deadline)
      w.cv.wait_until(lock, *deadline);
    else
      w.cv.wait(lock);
  }
  const bool wasHead = &w == (work_.head ? work_.head : peer_.head);
  unlink(w);
  // The next waiter may fit where this one did not, or the one behind a Work waiter may now go.
  if (wasHead) admitWaiters();
  return false;
}

void MemoryAccount::give(std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  held_ -= std::min(bytes, held_);
  admitWaiters();
}

void MemoryAccount::addReclaimer(std::function<std::uint64_t()> fn) {
  std::lock_guard lock(reclaimMu_);
  reclaimers_.push_back(std::move(fn));
}

std::optional<MemoryHold> MemoryHold::take(MemoryAccount& account, std::uint64_t bytes, MemoryAccount::Kind kind,
                                           std::stop_token stop,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!account.take(bytes, kind, std::move(stop), deadline)) return std::nullopt;
  return MemoryHold(account, bytes);
}

std::optional<MemoryHold> MemoryHold::tryTake(MemoryAccount& account, std::uint64_t bytes, MemoryAccount::Kind kind) {
  if (!account.tryTake(bytes, kind)) return std::nullopt;
  return MemoryHold(account, bytes);
}

MemoryHold& MemoryHold::operator=(MemoryHold&& o) noexcept {
  if (this != &o) {
    release();
    account_ = std::exchange(o.account_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void MemoryHold::release() noexcept {
  if (account_ != nullptr && bytes_ > 0) account_->give(bytes_);
  bytes_ = 0;
}

void MemoryHold::giveBack(std::uint64_t bytes) noexcept {
  bytes = std::min(bytes, bytes_);
  if (account_ != nullptr && bytes > 0) account_->give(bytes);
  bytes_ -= bytes;
}

void MemoryHold::merge(MemoryHold&& o) noexcept {
  if (o.bytes_ == 0) return;
  if (account_ == nullptr) account_ = o.account_;
  bytes_ += std::exchange(o.bytes_, 0);
}

}  // namespace ulmar
