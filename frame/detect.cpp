#include "frame/detect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/core/types.hpp>

#include "frame/detect_pool.h"
#include "frame/vision_detail.h"
#include "platform/cpus.h"
#include "platform/glob.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar {

namespace {

std::atomic<std::uint64_t> nextClassifierId{1};

using Cascade = std::unique_ptr<cv::CascadeClassifier>;

// A copy of a cascade from its file's text; null when OpenCV cannot read it so.
Cascade copyOf(const std::string& source) {
  try {
    cv::FileStorage fs(source, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    auto c = std::make_unique<cv::CascadeClassifier>();
    if (fs.isOpened() && c->read(fs.getFirstTopLevelNode()) && !c->empty()) return c;
  } catch (...) {
  }
  return nullptr;
}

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
      c = copyOf(source);
      lk.lock();
      if (!c) {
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

namespace {

// The last element of a path, trailing slashes ignored.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// OpenCV reports a file it cannot parse on standard error as well as by its result.
void silenceOpenCV() {
  static std::once_flag once;
  std::call_once(once, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

// What OpenCV's buffers for one whole detection take a pixel of the frame: 50 to 60 bytes as
// measured here on grey and colour frames of the stock cascades, up to 8192x8192. They hold
// the frame scaled down by every factor, about 5.8 frames' worth of scaled pixels.
constexpr std::size_t bufferBytesPerPixel = 60;
constexpr std::size_t bufferBytesPerScaledPixel = 11;

// The scale step and neighbours of every detection.
constexpr double scaleFactor = 1.1;
constexpr int minNeighbours = 3;
// How far the candidates of one object may differ and still be grouped as one, as OpenCV's
// detectMultiScale groups them.
constexpr double groupEps = 0.2;

// A share of one detection: the scales whose windows lie from min to max, as detectMultiScale
// bounds them (0x0: no bound). One share of both bounds 0x0 is the whole detection.
struct Share {
  cv::Size min, max;
  std::size_t bytes = 0;
};

// A detection over a frame of size img with a cascade of window win, in at most n shares of
// about equal work, smallest windows first. detectMultiScale steps the window by the factor
// from the cascade's own and scans the frame scaled down by it, every other row and column
// while the factor is at most 2; a share is a run of those window sizes. The candidates of the
// shares, in share order, are the candidates of the whole detection in its own order, so
// grouped as OpenCV groups them they give its hits in its order.
std::vector<Share> sharesOf(cv::Size win, cv::Size img, std::size_t n, std::size_t extraBytes) {
  const std::size_t pixels = static_cast<std::size_t>(img.area());
  if (n <= 1 || win.width <= 0 || win.height <= 0)
    return {Share{cv::Size(), cv::Size(), pixels * bufferBytesPerPixel + extraBytes}};
  struct Step {
    cv::Size window;
    double work = 0;
    double scaled = 0;  // scaled pixels
  };
  std::vector<Step> steps;
  double total = 0;
  for (double factor = 1;; factor *= scaleFactor) {
    const cv::Size w(cvRound(win.width * factor), cvRound(win.height * factor));
    if (w.width > img.width || w.height > img.height) break;
    const double scaled = (img.width / factor) * (img.height / factor);
    const double work = factor > 2 ? scaled : scaled / 4;
    if (steps.empty() || steps.back().window != w) steps.push_back(Step{w});
    steps.back().work += work;
    steps.back().scaled += scaled;
    total += work;
  }
  if (steps.size() < 2) return {Share{cv::Size(), cv::Size(), pixels * bufferBytesPerPixel + extraBytes}};
  n = std::min(n, steps.size());
  std::vector<Share> out;
  double done = 0, scaled = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    done += steps[i].work;
    scaled += steps[i].scaled;
    const bool last = i + 1 == steps.size();
    if (!last && done < total * static_cast<double>(out.size() + 1) / static_cast<double>(n)) continue;
    if (!last && out.size() + 1 == n) continue;
    Share sh;
    sh.min = first == 0 ? cv::Size() : steps[first].window;
    sh.max = last ? cv::Size() : steps[i].window;
    sh.bytes = static_cast<std::size_t>(scaled) * bufferBytesPerScaledPixel + extraBytes;
    out.push_back(sh);
    first = i + 1;
    scaled = 0;
  }
  return out;
}

// What a detection that threw says of it, on one line.
std::string faultOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const cv::Exception& x) {
    return escapeControls(x.func.empty() ? x.err : x.func + ": " + x.err);
  } catch (const std::exception& x) {
    return escapeControls(x.what());
  } catch (...) {
    return "unknown exception";
  }
}

// One cascade on one frame, in shares that detection threads run at once.
struct Detecting {
  Classifier* c = nullptr;
  std::size_t frame = 0;
  std::vector<Share> shares;
  std::vector<std::vector<cv::Rect>> found;  // by share
  std::atomic<std::size_t> left{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  double nanos = 0;  // under mu
};

void logFault(Classifier& c, std::string_view fault) noexcept {
  guarded([&] { log::printf("DetectClassifiers: {}: {}", c.label(), fault); }, [](std::string_view) {});
}

// Runs share i of d over mat: a copy of the cascade, or cc under its lock. A fault is logged
// once for the detection, whose hits are then lost.
void runShare(Detecting& d, std::size_t i, const cv::Mat& mat) {
  Classifier& c = *d.c;
  const Share& sh = d.shares[i];
  auto& rects = d.found[i];
  const bool whole = d.shares.size() == 1;
  const auto failed = [&](std::string_view fault) {
    if (!d.failed.exchange(true)) logFault(c, fault);
  };
  std::exception_ptr thrown;
  const auto detect = [&](cv::CascadeClassifier& cascade) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      // Split, the shares' candidates are grouped once all are in.
      cascade.detectMultiScale(mat, rects, scaleFactor, whole ? minNeighbours : 0, 0, sh.min, sh.max);
    } catch (...) {
      rects.clear();
      thrown = std::current_exception();
      return;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    std::lock_guard lk(d.mu);
    d.nanos += took.count();
  };
  if (d.failed.load() || !c.cc) return;
  auto mine = c.takeCopyFor(sh.bytes);
  if (!mine) {
    failed(mine.error().message());
    return;
  }
  if (*mine) {
    detect(**mine);
    c.giveCopy(std::move(*mine));
  } else if (auto room = c.holdForOwn(sh.bytes); !room) {
    failed(room.error().message());
    return;
  } else {
    std::size_t grew = 0;
    {
      std::lock_guard lock(c.mu);
      if (c.cc) {
        detect(*c.cc);
        grew = c.keptByOwn(sh.bytes);
      }
    }
    c.ownDone(sh.bytes, grew);
  }
  if (thrown) failed(faultOf(thrown));
}

// Once every share of d has run: its hits, grouped when split, stored under the label.
void finishDetection(Detecting& d, const cv::Mat& mat, Frame& f, std::mutex& store) {
  Classifier& c = *d.c;
  if (d.failed.load()) return;
  if (mat.total() > 0) c.tookNanosPerPixel(d.nanos / static_cast<double>(mat.total()));
  guarded(
      [&] {
        std::vector<cv::Rect> rects;
        if (d.found.size() == 1) {
          rects = std::move(d.found[0]);
        } else {
          for (auto& part : d.found) rects.insert(rects.end(), part.begin(), part.end());
          cv::groupRectangles(rects, minNeighbours, groupEps);
        }
        if (rects.empty()) return;
        std::vector<Detection> hits;
        hits.reserve(rects.size());
        for (const auto& r : rects) {
          Detection det;
          det.DetectionTitle = c.label();
          det.DetectionMajorVersion = 1;
          det.DetectionMinorVersion = 0;
          det.DetectionRegion =
              Rectangle{Point{r.x, r.y}, Point{std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height}};
          det.DetectionCertainty = 1.0f;
          hits.push_back(std::move(det));
        }
        std::lock_guard lock(store);
        (*f.Detections)[c.label()] = std::move(hits);
      },
      [&](std::string_view fault) { logFault(c, fault); });
}

}  // namespace

Result<ClassifierList> LoadClassifiers(const std::vector<std::string>& patterns) {
  silenceOpenCV();
  // Cascades loaded before a failure are released with this list.
  ClassifierList out;
  for (const auto& pattern : patterns) {
    auto paths = Glob(pattern);
    if (!paths) return fail(wrapf(paths.error(), "bad classifier pattern {}: {}", quote(pattern), paths.error()));
    if (paths->empty()) return fail(errorf("classifier pattern {} matched no files", quote(pattern)));
    for (auto& path : *paths) {
      auto cascade = std::make_unique<cv::CascadeClassifier>();
      bool loaded = false;
      try {
        loaded = cascade->load(path) && !cascade->empty();
      } catch (...) {
        loaded = false;
      }
      if (!loaded) return fail(errorf("cannot load cascade {}", quote(path)));
      std::string label = lastElement(path);
      // Kept for the copies that detections at the same time need, and read as a cascade once
      // here, so that a copy that fails later is a fault of that moment, not of the text. A
      // file that cannot be read again so leaves the loaded cascade to serve alone.
      std::string source;
      try {
        std::ifstream in(path, std::ios::binary);
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if ((!in && !in.eof()) || !copyOf(source)) source.clear();
      } catch (...) {
        source.clear();
      }
      out.emplace_back(std::move(path), std::move(label), std::move(cascade), std::move(source));
    }
  }
  if (out.empty()) return fail(Error("no classifiers configured"));
  return out;
}

void DetectClassifiers(Frame& f, ClassifierList& classifiers) { DetectClassifiers(std::span<Frame>(&f, 1), classifiers); }

void DetectClassifiers(std::span<Frame> frames, ClassifierList& classifiers) {
  if (classifiers.empty() || frames.empty()) return;
  silenceOpenCV();
  // Each frame's matrix and store lock; the jobs are (frame, cascade) pairs, frame by frame.
  struct Work {
    Frame* frame = nullptr;
    cv::Mat mat;
    std::mutex store;
  };
  auto work = std::make_unique<Work[]>(frames.size());
  std::vector<Work*> ready;
  ready.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame& f = frames[i];
    if (!f.Detections) f.Detections = std::make_shared<DetectionMap>();
    auto mat = detail::fittedMat(f);
    if (!mat) {
      log::printf("DetectClassifiers: converting frame to Mat: {}", mat.error());
      continue;
    }
    work[i].frame = &f;
    work[i].mat = std::move(*mat);
    ready.push_back(&work[i]);
  }
  // The costs are read once: other detections store new ones meanwhile, and a comparison that
  // changed its mind mid-sort would break the sort.
  std::vector<std::pair<double, Classifier*>> costs;
  costs.reserve(classifiers.size());
  for (auto& c : classifiers) costs.emplace_back(c.nanosPerPixel(), &c);
  std::stable_sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Classifier*> list;
  list.reserve(costs.size());
  for (const auto& [cost, c] : costs) list.push_back(c);

  // Too few detections to keep every thread busy to the end (a clip alone, its last frames):
  // each is split by its scales, so that the threads run out of work together. With other
  // callers' detections waiting, those fill the threads instead; but those of clips still on
  // their way are not seen yet, so the bar is twice the threads, not more. Measured: with four
  // detections a thread, the first call of three 1920x1080 clips with three cascades (30
  // detections) split, and the node's peak rose from about 3.5 to over 4 x bare OpenCV's at no
  // gain in frames per second; at twice, a clip alone still runs at bare OpenCV's pace or
  // better, one cascade or three.
  const std::size_t threads = DetectionThreadCount();
  const std::size_t whole = ready.size() * list.size();
  const std::size_t target = 2 * threads;
  const std::size_t split =
      whole >= target || OtherDetectionsWaiting() || whole == 0 ? 1 : (target + whole - 1) / whole;

  // Per cascade, its detections frame by frame; each job runs one share of one.
  std::vector<std::vector<std::unique_ptr<Detecting>>> detecting(list.size());
  std::vector<std::size_t> sharesLeft(list.size(), 0);
  std::size_t jobs = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    for (std::size_t fr = 0; fr < ready.size(); ++fr) {
      auto d = std::make_unique<Detecting>();
      d->c = list[k];
      d->frame = fr;
      const cv::Mat& m = ready[fr]->mat;
      // A colour frame is turned grey for each share.
      const std::size_t grey = m.channels() > 1 ? m.total() : 0;
      d->shares = sharesOf(list[k]->windowSize(), m.size(), split, grey);
      d->found.resize(d->shares.size());
      d->left = d->shares.size();
      sharesLeft[k] += d->shares.size();
      jobs += d->shares.size();
      detecting[k].push_back(std::move(d));
    }
  }
  // Which cascade a job takes is chosen as it starts: the costliest cascade with shares left
  // whose copy is at hand, else the costliest with shares left. The long detections go first,
  // so that the last ones taken are short and the cores run out of work together; and a copy
  // is given up for another cascade only when no cascade left has one ready, not each time the
  // cascades running at once change.
  std::mutex picking;
  std::vector<std::size_t> nextDetection(list.size(), 0), nextShare(list.size(), 0);
  RunOnDetectionThreads(jobs, [&](std::size_t) {
    std::size_t k = list.size();
    Detecting* d = nullptr;
    std::size_t share = 0;
    {
      std::lock_guard lk(picking);
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (sharesLeft[j] == 0) continue;
        if (k == list.size()) k = j;
        if (list[j]->copyAtHand()) {
          k = j;
          break;
        }
      }
      d = detecting[k][nextDetection[k]].get();
      share = nextShare[k]++;
      if (nextShare[k] == d->shares.size()) {
        ++nextDetection[k];
        nextShare[k] = 0;
      }
      --sharesLeft[k];
    }
    Work& w = *ready[d->frame];
    runShare(*d, share, w.mat);
    if (d->left.fetch_sub(1) == 1) finishDetection(*d, w.mat, *w.frame, w.store);
  });
}

}  // namespace ulmar
