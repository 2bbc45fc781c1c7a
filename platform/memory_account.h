#pragma once
// One process-wide account of the bytes a node holds for its peers: clips and records being
// read, queued, worked on and sent on (Peer), and the buffers of work on what is already
// admitted (Work, e.g. detection). Whatever holds such bytes takes them here first; a reader
// that finds no room waits without reading, so that the kernel holds its sender back, and the
// node stays within the memory it may use however many peers send at once.
//
// Rules (binding for every user of the account):
// - Waiters are served first come first served within a kind; every Work waiter goes before
//   every Peer waiter, and no later request passes the head waiter.
// - A Work request fits while held() + bytes <= capacity(). A Peer request fits while
//   held() + bytes <= capacity() - workReserve: after any Peer admission at least the reserve
//   stays free for Work, so clips queued for work can never starve the work that frees them.
//   (Kept as one total rather than a sum per kind, so that give() needs no kind.)
// - A request larger than its room (Peer: capacity - reserve, Work: capacity) is admitted alone
//   when nothing else of any kind is held.
// - A zero-byte request is admitted at once. A request is refused (false) once its stop token
//   is stopped or its deadline has passed, also before it would wait.
// - Before waiting, and whenever the head waiter is woken and still does not fit, the
//   reclaimers are called on the waiting thread WITHOUT the account's lock held. tryTake never
//   calls them. So take() must not be called with a lock held that a reclaimer takes.
// - A Work request beyond what Peer holds leave free waits for Peer bytes to be given back:
//   work on an admitted clip keeps its requests within the reserve, or passes a deadline.
// - Who takes what: the clip nodes take each clip's cost as Peer at its length prefix and hold
//   it until the clip is sent on or dropped (Clip::Held); the live view each large record's
//   until it is cached or dropped; the classifier sets its reserve for detection's Work bytes at
//   start (half the capacity, sabrel::workReserve).
// - give() never throws and never allocates: a release on a path whose allocations fail still
//   wakes the waiters. Giving more than is held is a fault of the caller and clamps at zero.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace ulmar {

class MemoryAccount {
 public:
  enum class Kind { Peer, Work };

  explicit MemoryAccount(std::uint64_t capacity);
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // The node's account, made on first use: capacityFor(usableMemory()).
  static MemoryAccount& process();
  // What a node may hold for its peers out of the memory it may use: usable less what the
  // process needs besides (code, libraries, stacks, loaded cascades, the allocator's own pages
  // and its rounding of held buffers to huge pages): 64 MiB and an eighth of usable.
  static std::uint64_t capacityFor(std::uint64_t usable) noexcept;

  void setWorkReserve(std::uint64_t bytes);
  std::uint64_t workReserve() const noexcept;

  bool take(std::uint64_t bytes, Kind kind, std::stop_token stop = {},
            std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Admits at once or not at all, never past a waiter that goes before it.
  bool tryTake(std::uint64_t bytes, Kind kind);
  void give(std::uint64_t bytes) noexcept;

  // fn gives back (by give()) what is held only for reuse and returns how many bytes it gave.
  // Called on a waiting thread, one reclaimer call at a time; must not call take().
  void addReclaimer(std::function<std::uint64_t()> fn);

  std::uint64_t capacity() const noexcept;
  std::uint64_t held() const noexcept;
  // How many requests wait: an owner of idle bytes held for reuse may give them up at once
  // when someone waits, rather than by its own clock.
  std::size_t waiting() const noexcept;

 private:
  struct Waiter {
    std::uint64_t bytes = 0;
    Kind kind = Kind::Peer;
    bool granted = false;
    bool poked = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::condition_variable cv;
  };
  struct List {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
  };

  bool fits(std::uint64_t bytes, Kind kind) const noexcept;
  bool nothingAhead(Kind kind) const noexcept;
  List& listOf(Kind kind) noexcept { return kind == Kind::Work ? work_ : peer_; }
  void link(Waiter& w) noexcept;
  void unlink(Waiter& w) noexcept;
  // Admits head waiters while they fit; pokes the head that does not. Lock held.
  void admitWaiters() noexcept;
  // Runs the reclaimers unless another thread is at it; what they gave back.
  std::uint64_t reclaim() noexcept;

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t held_ = 0;
  std::uint64_t reserve_ = 0;
  std::size_t waiting_ = 0;
  List work_;
  List peer_;

  std::mutex reclaimMu_;
  std::vector<std::function<std::uint64_t()>> reclaimers_;
};

// Bytes taken from an account, given back on destruction or release().
class MemoryHold {
 public:
  MemoryHold() = default;
  static std::optional<MemoryHold> take(MemoryAccount& account, std::uint64_t bytes, MemoryAccount::Kind kind,
                                        std::stop_token stop = {},
                                        std::optional<std::chrono::steady_clock::time_point> deadline = {});
  static std::optional<MemoryHold> tryTake(MemoryAccount& account, std::uint64_t bytes, MemoryAccount::Kind kind);
  ~MemoryHold() { release(); }
  MemoryHold(MemoryHold&& o) noexcept : account_(o.account_), bytes_(o.bytes_) { o.account_ = nullptr, o.bytes_ = 0; }
  MemoryHold& operator=(MemoryHold&& o) noexcept;
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  std::uint64_t bytes() const noexcept { return bytes_; }
  MemoryAccount* account() const noexcept { return account_; }
  void release() noexcept;
  // Gives back part of the hold (at most what it holds), e.g. once a buffer has shrunk.
  void giveBack(std::uint64_t bytes) noexcept;
  // Moves what o holds into this hold; both must be of the same account (or one empty).
  void merge(MemoryHold&& o) noexcept;

 private:
  MemoryHold(MemoryAccount& account, std::uint64_t bytes) : account_(&account), bytes_(bytes) {}
  MemoryAccount* account_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace ulmar
