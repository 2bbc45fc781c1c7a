#include "vision/classifier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/objdetect.hpp>

#include "vision/detect.h"
#include "vision/detect_pool.h"
#include "platform/allowance.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/memory_account.h"

namespace ulmar {

namespace {

std::atomic<std::uint64_t> nextClassifierId{1};

using Cascade = std::unique_ptr<cv::CascadeClassifier>;

}  // namespace

namespace detail {

std::unique_ptr<const cv::FileStorage> parsedCascade(const std::string& source) {
  try {
    auto fs = std::make_unique<cv::FileStorage>(source, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (fs->isOpened()) return fs;
  } catch (...) {
  }
  return nullptr;
}

std::unique_ptr<cv::CascadeClassifier> cascadeFromParsed(const cv::FileStorage& parsed) {
  try {
    auto c = std::make_unique<cv::CascadeClassifier>();
    if (c->read(parsed.getFirstTopLevelNode()) && !c->empty()) return c;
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

MemoryAccount& account() { return MemoryAccount::process(); }

// The copies of every cascade of the process. Each copy keeps buffers for the largest frame it
// has seen (tens of MB for a large frame), so their number is bounded by what can run at once
// plus one each to come back to, not by threads times cascades; and the bytes of those buffers
// are held from the node's memory account (as work), idle or in use. An idle copy goes when a
// request of the account finds no room (the store's reclaimer), or once unused for
// idleCopyLifetime, by a clock thread of the store's own; where that thread cannot start,
// expired copies go when the store is next used. OpenCV only ever grows a copy's buffers, so
// only a new copy is without them: the clock puts a fresh one in the place of each that went
// (read from the parsed file, without buffers: some 30-360 KB), so that a clip after a quiet
// spell does not wait for copies to be read (measured: 28-37 ms on each detection thread
// at once for frontalface on 640x480).
class CopyStore {
 public:
  using Clock = std::chrono::steady_clock;

  CopyStore() {
    account().addReclaimer([this]() noexcept { return giveUpOldest(); });
  }

  // parsed: what owner's copies are read from, until it leaves.
  void enter(std::uint64_t owner, const cv::FileStorage& parsed) {
    bool startClock = false;
    {
      std::lock_guard lk(mu_);
      sources_.emplace_back(owner, &parsed);
      ++cascades_;
      startClock = !clockRunning_;
      clockRunning_ = true;
    }
    if (startClock) startTheClock();
  }

  void leave(std::uint64_t owner) noexcept {
    std::list<Idle> gone;
    {
      std::unique_lock lk(mu_);
      // The parsed file goes with the owner: the clock must not be reading it.
      readEnded_.wait(lk, [&] { return making_ != owner; });
      std::erase_if(sources_, [&](const auto& s) { return s.first == owner; });
      --cascades_;
      for (auto* from : {&idle_, &fresh_})
        for (auto it = from->begin(); it != from->end();) {
          const auto next = std::next(it);
          if (it->owner == owner) gone.splice(gone.end(), *from, it);
          it = next;
        }
      made_ -= gone.size();
    }
    due_.notify_all();
  }

  // Whether take would find a copy of owner idle or make one without giving another up.
  bool atHand(std::uint64_t owner) {
    std::lock_guard lk(mu_);
    if (roomForAnother()) return true;
    for (const auto* from : {&idle_, &fresh_})
      for (const auto& i : *from)
        if (i.owner == owner) return true;
    return false;
  }

  // A copy of owner for one detection whose buffers need bytes: the latest given back, or a new
  // one, once the bytes its buffers need beyond what it holds are had from the account. While
  // it waits for them, the copy stays idle (the account's waiters may have it given up) and
  // nothing else is held for this detection, so waiters never hold room that others wait for.
  // Null when the bound on copies is reached with none idle, or a copy cannot be made; an error
  // when the room cannot be had by the deadline.
  Result<Cascade> take(std::uint64_t owner, const cv::FileStorage& parsed, std::size_t bytes,
                       std::optional<Clock::time_point> deadline) {
    MemoryHold have;
    for (;;) {
      std::list<Idle> gone;
      std::unique_lock lk(mu_);
      expire(Clock::now(), gone);
      std::uint64_t more = 0;
      // The latest given back: its buffers fit the frames now coming. Else a fresh one.
      std::list<Idle>* from = &idle_;
      auto mine = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->owner == owner) mine = it;
      if (mine == idle_.end()) {
        from = &fresh_;
        mine = std::find_if(fresh_.begin(), fresh_.end(), [&](const Idle& i) { return i.owner == owner; });
      }
      if (mine != from->end()) {
        const std::uint64_t need = std::max<std::uint64_t>(mine->hold.bytes(), bytes);
        more = need - mine->hold.bytes();
        if (have.bytes() >= more) {
          Cascade c = std::move(mine->cascade);
          MemoryHold hold = std::move(mine->hold);
          from->erase(mine);
          hold.merge(std::move(have));
          hold.giveBack(hold.bytes() - need);
          listTaken(c.get(), std::move(hold));
          lk.unlock();
          return c;
        }
      } else if (roomForAnother() || !idle_.empty() || !fresh_.empty()) {
        more = bytes;
        if (have.bytes() >= more) {
          // Full: the copy idle longest, of another cascade, makes room; one with buffers first.
          if (!roomForAnother()) {
            auto& of = idle_.empty() ? fresh_ : idle_;
            gone.splice(gone.end(), of, of.begin());
            --made_;
          }
          ++made_;
          lk.unlock();
          gone.clear();
          Cascade c = detail::cascadeFromParsed(parsed);
          lk.lock();
          // Room to list every copy in use, made while making a copy allocates anyway: taking an
          // idle copy must need no memory, or a detection short of it would lose that copy too.
          bool listed = false;
          if (c) {
            try {
              taken_.reserve(made_);
              listed = true;
            } catch (...) {
            }
          }
          if (!listed) {
            --made_;
            return Cascade();
          }
          have.giveBack(have.bytes() - bytes);
          listTaken(c.get(), std::move(have));
          return c;
        }
      } else {
        return Cascade();
      }
      lk.unlock();
      gone.clear();
      have.release();
      auto got = MemoryHold::take(account(), more, MemoryAccount::Kind::Work, {}, deadline);
      if (!got)
        return fail(errorf("detection buffers of about {} MiB do not fit the {} MiB this process may give detections",
                           bytes >> 20, account().capacity() >> 20));
      have = std::move(*got);
    }
  }

  void give(std::uint64_t owner, Cascade c) noexcept {
    if (!c) return;
    std::list<Idle> gone;
    std::optional<Idle> unlisted;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      expire(now, gone);
      MemoryHold hold = finish(c.get());
      Idle idle{owner, std::move(c), std::move(hold), now};
      bool listed = false;
      // Someone waits for room: the copy's buffers go to them rather than wait for reuse.
      if (account().waiting() == 0) {
        try {
          idle_.push_back(std::move(idle));
          listed = true;
        } catch (...) {
          // No room to list it: it goes now, its hold with it, which wakes the waiters.
        }
      }
      if (!listed) {
        --made_;
        unlisted.emplace(std::move(idle));
      }
    }
    due_.notify_all();
    const bool freed = unlisted || !gone.empty();
    unlisted.reset();
    gone.clear();
    if (freed) handBackFreedPages();
  }

  // The room for a detection on a cascade that is not a copy, whose buffers may grow by bytes.
  Result<MemoryHold> hold(std::size_t bytes, std::optional<Clock::time_point> deadline) {
    auto got = MemoryHold::take(account(), bytes, MemoryAccount::Kind::Work, {}, deadline);
    if (!got)
      return fail(errorf("detection buffers of about {} MiB do not fit the {} MiB this process may give detections",
                         bytes >> 20, account().capacity() >> 20));
    return std::move(*got);
  }

 private:
  static constexpr const char* clockName = "cascade-copies";

  struct Idle {
    std::uint64_t owner;
    Cascade cascade;
    MemoryHold hold;  // what its buffers are counted at
    Clock::time_point since;
  };

  // Under mu_; taken_ has room for every copy made.
  void listTaken(const cv::CascadeClassifier* c, MemoryHold hold) noexcept {
    taken_.emplace_back(c, std::move(hold));
  }

  // Under mu_: the end of the detection on copy c; what its buffers are counted at.
  MemoryHold finish(const cv::CascadeClassifier* c) noexcept {
    for (auto it = taken_.begin(); it != taken_.end(); ++it) {
      if (it->first != c) continue;
      MemoryHold h = std::move(it->second);
      taken_.erase(it);
      return h;
    }
    return MemoryHold();
  }

  // The account's reclaimer: the copy idle longest goes, its buffers handed back at once.
  std::uint64_t giveUpOldest() noexcept {
    std::list<Idle> gone;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) return 0;
      gone.splice(gone.end(), idle_, idle_.begin());
      --made_;
    }
    Cascade c = std::move(gone.front().cascade);
    c.reset();
    handBackFreedPages();
    const std::uint64_t bytes = gone.front().hold.bytes();
    gone.front().hold.release();
    return bytes;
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
    for (; end != idle_.end() && now - end->since >= idleCopyLifetime; ++end) ++n;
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
      // A cascade and its buffers are freed without the lock, and handed back to the system.
      lk.unlock();
      for (auto& g : gone) {
        g.cascade.reset();
        g.hold.release();
      }
      handBackFreedPages();
      lk.lock();
      renew(lk, gone);
    }
  }

  // Under mu_ (let go while reading): a fresh copy for each that went, in its place, as far as
  // its cascade is still here and the bound allows; gone's entries carry them, so that listing
  // one allocates nothing.
  void renew(std::unique_lock<std::mutex>& lk, std::list<Idle>& gone) noexcept {
    while (!gone.empty()) {
      const std::uint64_t owner = gone.front().owner;
      const cv::FileStorage* parsed = nullptr;
      for (const auto& [o, p] : sources_)
        if (o == owner) parsed = p;
      if (parsed == nullptr || !roomForAnother()) {
        gone.pop_front();
        continue;
      }
      ++made_;
      making_ = owner;
      lk.unlock();
      Cascade c = detail::cascadeFromParsed(*parsed);
      lk.lock();
      making_ = 0;
      readEnded_.notify_all();
      if (!c) {
        --made_;
        gone.pop_front();
        continue;
      }
      gone.front().cascade = std::move(c);
      fresh_.splice(fresh_.end(), gone, gone.begin());
    }
  }

  // Under mu_: whether one more copy stays within the bound.
  bool roomForAnother() const { return made_ < DetectionThreadCount() + cascades_; }

  std::mutex mu_;
  std::condition_variable due_;
  std::condition_variable readEnded_;  // making_ ended
  std::list<Idle> idle_;  // oldest given back first
  std::list<Idle> fresh_;  // made by the clock, never used: no buffers, no hold, no lifetime
  std::vector<std::pair<std::uint64_t, const cv::FileStorage*>> sources_;  // by owner
  std::uint64_t making_ = 0;  // the owner whose fresh copy the clock reads now
  std::vector<std::pair<const cv::CascadeClassifier*, MemoryHold>> taken_;  // in use, with their bytes
  std::size_t made_ = 0;  // copies alive, idle or taken
  std::size_t cascades_ = 0;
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
      id_(nextClassifierId++) {
  if (cc) {
    const cv::Size w = cc->getOriginalWindowSize();
    windowWidth_ = w.width;
    windowHeight_ = w.height;
    bytesPerScaledPixel_ = detail::bufferBytesPerScaledPixel(cc->getFeatureType(), source);
  }
  // A text that parses but does not read as a cascade makes no copies.
  if (!source.empty()) {
    parsed_ = detail::parsedCascade(source);
    if (parsed_ && !detail::cascadeFromParsed(*parsed_)) parsed_.reset();
  }
  if (parsed_) {
    try {
      store().enter(id_, *parsed_);
      inStore_ = true;
    } catch (...) {
      // Not listed: detections take cc in turn.
    }
  }
}
Classifier::~Classifier() { leaveStore(); }

void Classifier::leaveStore() noexcept {
  ccHold_.release();
  ccKept_ = 0;
  if (!inStore_) return;
  inStore_ = false;
  store().leave(id_);
}

void Classifier::Close() {
  leaveStore();
  parsed_.reset();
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

Result<std::unique_ptr<cv::CascadeClassifier>> Classifier::takeCopyFor(
    std::size_t bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!inStore_) return std::unique_ptr<cv::CascadeClassifier>();
  try {
    return store().take(id_, *parsed_, bytes, deadline);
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

Result<MemoryHold> Classifier::roomForOwn(std::size_t bytes,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::size_t kept = ccKept_.load();
  try {
    return store().hold(bytes > kept ? bytes - kept : 0, deadline);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

void Classifier::keepForOwn(MemoryHold room, std::size_t bytes) noexcept {
  const std::uint64_t keep = std::max<std::uint64_t>(ccHold_.bytes(), bytes);
  ccHold_.merge(std::move(room));
  if (ccHold_.bytes() > keep) ccHold_.giveBack(ccHold_.bytes() - keep);
  ccKept_ = ccHold_.bytes();
}

}  // namespace ulmar
