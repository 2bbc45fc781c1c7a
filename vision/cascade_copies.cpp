// The copies of each cascade that detections take and give back, and what they may hold.

#include "vision/detect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/objdetect.hpp>

#include "vision/detect_pool.h"
#include "vision/vision_detail.h"
#include "platform/allowance.h"
#include "platform/guard.h"
#include "platform/log.h"

namespace ulmar {

namespace {

std::atomic<std::uint64_t> nextClassifierId{1};

using Cascade = std::unique_ptr<cv::CascadeClassifier>;

}  // namespace

namespace detail {

std::unique_ptr<cv::CascadeClassifier> cascadeFromSource(const std::string& source) {
  try {
    cv::FileStorage fs(source, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    auto c = std::make_unique<cv::CascadeClassifier>();
    if (fs.isOpened() && c->read(fs.getFirstTopLevelNode()) && !c->empty()) return c;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace detail

namespace {

// Released buffers go back to the system at once rather than after the allocator's decay: under
// a memory limit, pages it still holds count against the process until then. Null where the
// program runs on another allocator, which returns large blocks to the system as they are freed.
extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

void handBackFreedPages() noexcept {
  if (mallctl) (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// The copies of every cascade of the process. Each copy keeps buffers for the largest frame it
// has seen (tens of MB for a large frame), so their number is bounded by what can run at once
// plus one each to come back to, not by threads times cascades; and what they hold together by
// the memory the process may use. A copy unused for idleCopyLifetime goes, by a clock thread
// of the store's own; where that thread cannot start, expired copies go when the store is next
// used.
class CopyStore {
 public:
  using Clock = std::chrono::steady_clock;

  CopyStore() {
    const std::uint64_t room = usableMemory();
    // The rest is for the clips that the queues and connections admit, and for the pages that
    // the allocator has not yet handed back. One detection alone may take more than the share
    // of several, so that a large frame is still served, one at a time.
    shared_ = room / 4;
    alone_ = room / 4 * 3;
  }

  void enter() {
    bool startClock = false;
    {
      std::lock_guard lk(mu_);
      ++cascades_;
      startClock = !clockRunning_;
      clockRunning_ = true;
    }
    if (startClock) startTheClock();
  }

  void leave(std::uint64_t owner) noexcept {
    std::list<Idle> gone;
    {
      std::lock_guard lk(mu_);
      --cascades_;
      for (auto it = idle_.begin(); it != idle_.end();) {
        const auto next = std::next(it);
        if (it->owner == owner) {
          held_ -= it->kept;
          gone.splice(gone.end(), idle_, it);
        }
        it = next;
      }
      made_ -= gone.size();
    }
    due_.notify_all();
    freed_.notify_all();
  }

  // Whether take would find a copy of owner idle or make one without giving another up.
  bool atHand(std::uint64_t owner) {
    std::lock_guard lk(mu_);
    if (roomForAnother()) return true;
    for (const auto& i : idle_)
      if (i.owner == owner) return true;
    return false;
  }

  // A copy of owner for one detection whose buffers need bytes: the latest given back, or a new
  // one, once those buffers fit beside what other copies hold (idle ones give theirs up first,
  // then it waits for detections running). Null when the bound on copies is reached or a copy
  // cannot be made; an error when bytes do not fit even with nothing else held.
  Result<Cascade> take(std::uint64_t owner, const std::string& source, std::size_t bytes) {
    Cascade c;
    std::list<Idle> gone;
    std::unique_lock lk(mu_);
    expire(Clock::now(), gone);
    std::size_t kept = 0;
    bool found = false;
    // The latest given back: its buffers fit the frames now coming.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->owner != owner) continue;
      c = std::move(it->cascade);
      kept = it->kept;
      idle_.erase(std::next(it).base());
      found = true;
      break;
    }
    if (!found) {
      if (roomForAnother()) {
        ++made_;
      } else if (!idle_.empty()) {
        // Full: the copy idle longest, of another cascade, makes room.
        held_ -= idle_.front().kept;
        gone.splice(gone.end(), idle_, idle_.begin());
      } else {
        return Cascade();
      }
      lk.unlock();
      gone.clear();
      c = detail::cascadeFromSource(source);
      lk.lock();
      if (!c) {
        --made_;
        return Cascade();
      }
      // Room to list every copy in use, made while making a copy allocates anyway: taking an
      // idle copy must need no memory, or a detection short of it would lose that copy too.
      try {
        taken_.reserve(made_);
      } catch (...) {
        --made_;
        return Cascade();
      }
    }
    const std::size_t want = std::max(kept, bytes);
    auto admitted = admit(lk, want - kept, gone);
    if (admitted) {
      try {
        taken_.emplace_back(c.get(), want);
        return c;
      } catch (...) {
        held_ -= want - kept;
        --running_;
        admitted = fail(Error("no memory to list a cascade copy"));
      }
    }
    // Turned away, the copy waits idle with what it keeps, for the clock or the next take.
    try {
      idle_.push_back(Idle{owner, std::move(c), kept, Clock::now()});
    } catch (...) {
      --made_;
      held_ -= kept;
    }
    return fail(std::move(admitted.error()));
  }

  void give(std::uint64_t owner, Cascade c) noexcept {
    if (!c) return;
    std::list<Idle> gone;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      expire(now, gone);
      const std::size_t kept = finish(c.get());
      try {
        idle_.push_back(Idle{owner, std::move(c), kept, now});
      } catch (...) {
        // No room to list it: it goes now, and the next detection makes another.
        --made_;
        held_ -= kept;
        return;
      }
    }
    freed_.notify_all();
    due_.notify_all();
  }

  // Room for a detection on a cascade that is not a copy, whose buffers may grow by bytes: an
  // error when it does not fit even alone. End it with heldDone.
  Result<void> hold(std::size_t bytes) {
    std::list<Idle> gone;
    std::unique_lock lk(mu_);
    return admit(lk, bytes, gone);
  }

  // The end of a hold of bytes, of which kept stay held with that cascade until drop.
  void heldDone(std::size_t bytes, std::size_t kept) noexcept {
    {
      std::lock_guard lk(mu_);
      --running_;
      held_ -= bytes - std::min(bytes, kept);
    }
    freed_.notify_all();
  }

  void drop(std::size_t bytes) noexcept {
    if (bytes == 0) return;
    {
      std::lock_guard lk(mu_);
      held_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  static constexpr const char* clockName = "cascade-copies";

  struct Idle {
    std::uint64_t owner;
    Cascade cascade;
    std::size_t kept;  // bytes its buffers are counted at
    Clock::time_point since;
  };

  // Under lk, in turn with every other detection that waits: counts bytes more as held, once
  // they fit. Idle copies give theirs up, oldest first, and detections running give theirs
  // back; with none left, bytes fit or fail against all that one detection may take.
  Result<void> admit(std::unique_lock<std::mutex>& lk, std::size_t bytes, std::list<Idle>& gone) {
    const std::uint64_t ticket = nextTicket_++;
    struct Turn {
      CopyStore& s;
      ~Turn() {
        ++s.serving_;
        s.freed_.notify_all();
      }
    };
    freed_.wait(lk, [&] { return serving_ == ticket; });
    const Turn turn{*this};
    for (;;) {
      if (held_ + bytes <= shared_) break;
      if (!idle_.empty()) {
        held_ -= idle_.front().kept;
        --made_;
        gone.splice(gone.end(), idle_, idle_.begin());
        continue;
      }
      if (!gone.empty()) {
        // Their buffers are freed without the lock, and handed back before the next look.
        lk.unlock();
        gone.clear();
        handBackFreedPages();
        lk.lock();
        continue;
      }
      if (running_ == 0) {
        if (held_ + bytes <= alone_) break;
        return fail(errorf("detection buffers of about {} MiB do not fit the {} MiB this process may give one detection",
                           bytes >> 20, alone_ >> 20));
      }
      freed_.wait(lk);
    }
    held_ += bytes;
    ++running_;
    return {};
  }

  // Under mu_: the end of the detection on copy c; the bytes the copy is counted at.
  std::size_t finish(const cv::CascadeClassifier* c) noexcept {
    for (auto it = taken_.begin(); it != taken_.end(); ++it) {
      if (it->first != c) continue;
      const std::size_t kept = it->second;
      taken_.erase(it);
      --running_;
      return kept;
    }
    return 0;
  }

  // Starts the clock thread, from the thread that loads the cascades and once the lock is let
  // go; it names itself first thing, and is never taken for a detection thread.
  void startTheClock() noexcept {
    // It takes no signal, whether the program blocks its stop signals before or after.
    sigset_t all, was;
    ::sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &was) == 0;
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), clockName);
        runClock();
      }).detach();
      if (masked) ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    } catch (...) {
      if (masked) ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
      // No thread to be had: the next take or give expires what is due, and tries again.
      std::lock_guard lk(mu_);
      clockRunning_ = false;
    }
  }

  // Under mu_: moves the copies idle for idleCopyLifetime by now into gone, which the caller
  // destroys once the lock is gone.
  void expire(Clock::time_point now, std::list<Idle>& gone) noexcept {
    auto end = idle_.begin();
    std::size_t n = 0;
    for (; end != idle_.end() && now - end->since >= idleCopyLifetime; ++end) {
      ++n;
      held_ -= end->kept;
    }
    gone.splice(gone.end(), idle_, idle_.begin(), end);
    made_ -= n;
  }

  // Sleeps while no copy is idle; a give wakes it.
  [[noreturn]] void runClock() noexcept {
    std::unique_lock lk(mu_);
    for (;;) {
      if (idle_.empty()) {
        due_.wait(lk);
        continue;
      }
      // The oldest is due first; one taken meanwhile only makes the wait end early.
      due_.wait_until(lk, idle_.front().since + idleCopyLifetime);
      std::list<Idle> gone;
      expire(Clock::now(), gone);
      if (gone.empty()) continue;
      // A cascade and its buffers are freed without the lock.
      lk.unlock();
      gone.clear();
      lk.lock();
      freed_.notify_all();
    }
  }

  // Under mu_: whether one more copy stays within the bound.
  bool roomForAnother() const { return made_ < DetectionThreadCount() + cascades_; }

  std::mutex mu_;
  std::condition_variable due_;
  std::condition_variable freed_;  // bytes given back, or the next waiter's turn
  std::list<Idle> idle_;           // oldest given back first
  std::vector<std::pair<const cv::CascadeClassifier*, std::size_t>> taken_;  // in use, with their bytes
  std::size_t made_ = 0;           // copies alive, idle or taken
  std::size_t cascades_ = 0;
  std::uint64_t shared_ = 0;       // what copies may hold together
  std::uint64_t alone_ = 0;        // what one detection may hold with nothing else held
  std::uint64_t held_ = 0;         // bytes counted for copies alive and detections running
  std::size_t running_ = 0;        // detections admitted and not ended
  std::uint64_t nextTicket_ = 0, serving_ = 0;
  bool clockRunning_ = false;  // started, or being started
};

// Never destroyed: detection threads and the clock may use it until the process ends.
CopyStore& store() {
  static CopyStore* s = new CopyStore();
  return *s;
}

}  // namespace

Classifier::Classifier() : id_(nextClassifierId++) {}
Classifier::Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
                       std::string source)
    : Path(std::move(path)),
      Label(std::move(label)),
      cc(std::move(cascade)),
      id_(nextClassifierId++),
      source_(std::move(source)) {
  if (cc) {
    const cv::Size w = cc->getOriginalWindowSize();
    windowWidth_ = w.width;
    windowHeight_ = w.height;
  }
  if (!source_.empty()) {
    store().enter();
    inStore_ = true;
  }
}
Classifier::~Classifier() { leaveStore(); }

void Classifier::leaveStore() noexcept {
  store().drop(std::exchange(ccKept_, 0));
  if (!inStore_) return;
  inStore_ = false;
  store().leave(id_);
}

void Classifier::Close() {
  leaveStore();
  cc.reset();
}

const std::string& Classifier::label() const { return Label.empty() ? Path : Label; }

cv::Size Classifier::windowSize() const { return cv::Size(windowWidth_, windowHeight_); }

void Classifier::tookNanosPerPixel(double ns) noexcept {
  // Smoothed, so that one detection slowed by a busy machine does not reorder the next clip.
  const double was = nanosPerPixel_.load(std::memory_order_relaxed);
  nanosPerPixel_.store(was == 0 ? ns : was + (ns - was) / 4, std::memory_order_relaxed);
}

std::unique_ptr<cv::CascadeClassifier> Classifier::takeCopy() {
  auto c = takeCopyFor(0);
  return c ? std::move(*c) : nullptr;
}

Result<std::unique_ptr<cv::CascadeClassifier>> Classifier::takeCopyFor(std::size_t bytes) {
  if (!inStore_) return std::unique_ptr<cv::CascadeClassifier>();
  try {
    return store().take(id_, source_, bytes);
  } catch (...) {
    return std::unique_ptr<cv::CascadeClassifier>();  // the store's lock or list failed: cc serves this detection
  }
}

bool Classifier::copyAtHand() {
  if (!inStore_) return false;
  try {
    return store().atHand(id_);
  } catch (...) {
    return false;
  }
}

void Classifier::giveCopy(std::unique_ptr<cv::CascadeClassifier> copy) noexcept {
  if (inStore_) store().give(id_, std::move(copy));
}

Result<void> Classifier::holdForOwn(std::size_t bytes) {
  try {
    return store().hold(bytes);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

std::size_t Classifier::keptByOwn(std::size_t bytes) noexcept {
  const std::size_t grew = bytes > ccKept_ ? bytes - ccKept_ : 0;
  ccKept_ += grew;
  return grew;
}

void Classifier::ownDone(std::size_t bytes, std::size_t grew) noexcept { store().heldDone(bytes, grew); }

}  // namespace ulmar
