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

#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/detect_pool.h"
#include "frame/vision_detail.h"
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

// The copies of every cascade of the process. Each copy keeps buffers for the largest frame it
// has seen (tens of MB for a large frame), so their number is bounded by what can run at once
// plus one each to come back to, not by threads times cascades. A copy unused for
// idleCopyLifetime goes, by a clock thread of the store's own that runs while copies are idle;
// where that thread cannot start, expired copies go when the store is next used.
class CopyStore {
 public:
  using Clock = std::chrono::steady_clock;

  void enter() {
    std::lock_guard lk(mu_);
    ++cascades_;
  }

  void leave(std::uint64_t owner) noexcept {
    std::list<Idle> gone;
    {
      std::lock_guard lk(mu_);
      --cascades_;
      for (auto it = idle_.begin(); it != idle_.end();) {
        const auto next = std::next(it);
        if (it->owner == owner) gone.splice(gone.end(), idle_, it);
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
    for (const auto& i : idle_)
      if (i.owner == owner) return true;
    return false;
  }

  Cascade take(std::uint64_t owner, const std::string& source) {
    Cascade given;
    std::list<Idle> gone;
    {
      std::lock_guard lk(mu_);
      expire(Clock::now(), gone);
      // The latest given back: its buffers fit the frames now coming.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->owner != owner) continue;
        Cascade c = std::move(it->cascade);
        idle_.erase(std::next(it).base());
        return c;
      }
      if (roomForAnother()) {
        ++made_;
      } else if (!idle_.empty()) {
        // Full: the copy idle longest, of another cascade, makes room.
        given = std::move(idle_.front().cascade);
        idle_.pop_front();
      } else {
        return nullptr;
      }
    }
    given.reset();
    Cascade c = copyOf(source);
    if (!c) forget();
    return c;
  }

  void give(std::uint64_t owner, Cascade c) noexcept {
    if (!c) return;
    std::list<Idle> gone;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    expire(now, gone);
    try {
      idle_.push_back(Idle{owner, std::move(c), now});
    } catch (...) {
      // No room to list it: it goes now, and the next detection makes another.
      --made_;
      return;
    }
    if (clockRunning_) return;
    // A new thread bears its maker's name from its first instant: made while this thread
    // bears the clock's, it never shows as a detection thread.
    char own[16] = {};
    const bool renamed = ::pthread_getname_np(::pthread_self(), own, sizeof own) == 0 &&
                         ::pthread_setname_np(::pthread_self(), clockName) == 0;
    try {
      std::thread([this] { runClock(); }).detach();
      clockRunning_ = true;
    } catch (...) {
      // No thread to be had: the next take or give expires what is due, and tries again.
    }
    if (renamed) ::pthread_setname_np(::pthread_self(), own);
  }

 private:
  static constexpr const char* clockName = "cascade-copies";

  struct Idle {
    std::uint64_t owner;
    Cascade cascade;
    Clock::time_point since;
  };

  // Under mu_: moves the copies idle for idleCopyLifetime by now into gone, which the caller
  // destroys once the lock is gone.
  void expire(Clock::time_point now, std::list<Idle>& gone) noexcept {
    auto end = idle_.begin();
    std::size_t n = 0;
    for (; end != idle_.end() && now - end->since >= idleCopyLifetime; ++end) ++n;
    gone.splice(gone.end(), idle_, idle_.begin(), end);
    made_ -= n;
  }

  // Ends once no copy is idle; the next give starts it again.
  void runClock() noexcept {
    std::unique_lock lk(mu_);
    while (!idle_.empty()) {
      // The oldest is due first; one taken meanwhile only makes the wait end early.
      due_.wait_until(lk, idle_.front().since + idleCopyLifetime);
      std::list<Idle> gone;
      expire(Clock::now(), gone);
      if (gone.empty()) continue;
      // A cascade and its buffers are freed without the lock.
      lk.unlock();
      gone.clear();
      lk.lock();
    }
    clockRunning_ = false;
  }

  // Under mu_: whether one more copy stays within the bound.
  bool roomForAnother() const { return made_ < DetectionThreadCount() + cascades_; }

  void forget() noexcept {
    std::lock_guard lk(mu_);
    --made_;
  }

  std::mutex mu_;
  std::condition_variable due_;
  std::list<Idle> idle_;    // oldest given back first
  std::size_t made_ = 0;    // copies alive, idle or taken
  std::size_t cascades_ = 0;
  bool clockRunning_ = false;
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
  if (!source_.empty()) {
    store().enter();
    inStore_ = true;
  }
}
Classifier::~Classifier() { leaveStore(); }

void Classifier::leaveStore() noexcept {
  if (!inStore_) return;
  inStore_ = false;
  store().leave(id_);
}

void Classifier::Close() {
  leaveStore();
  cc.reset();
}

const std::string& Classifier::label() const { return Label.empty() ? Path : Label; }

void Classifier::tookNanosPerPixel(double ns) noexcept {
  // Smoothed, so that one detection slowed by a busy machine does not reorder the next clip.
  const double was = nanosPerPixel_.load(std::memory_order_relaxed);
  nanosPerPixel_.store(was == 0 ? ns : was + (ns - was) / 4, std::memory_order_relaxed);
}

std::unique_ptr<cv::CascadeClassifier> Classifier::takeCopy() {
  if (!inStore_) return nullptr;
  try {
    return store().take(id_, source_);
  } catch (...) {
    return nullptr;  // the store's lock or list failed: cc serves this detection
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

// One detection: the thread's copy of the cascade, or cc under its lock, never while storing.
void detectWithClassifier(Classifier& c, const cv::Mat& mat, Frame& f, std::mutex& store) {
  std::vector<cv::Rect> rects;
  const auto detect = [&](cv::CascadeClassifier& cascade) {
    (void)LoopsWereHelped();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      cascade.detectMultiScale(mat, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
    } catch (...) {
      rects.clear();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    // A detection that other threads helped took less time than it costs.
    if (!LoopsWereHelped() && mat.total() > 0) c.tookNanosPerPixel(took.count() / static_cast<double>(mat.total()));
  };
  if (!c.cc) return;
  if (auto mine = c.takeCopy()) {
    detect(*mine);
    c.giveCopy(std::move(mine));
  } else {
    std::lock_guard lock(c.mu);
    if (c.cc) detect(*c.cc);
  }
  if (rects.empty()) return;

  // Runs on a detection thread, which nothing thrown may leave: memory running out costs
  // this cascade's hits on this frame.
  guarded(
      [&] {
        std::vector<Detection> hits;
        hits.reserve(rects.size());
        for (const auto& r : rects) {
          Detection d;
          d.DetectionTitle = c.label();
          d.DetectionMajorVersion = 1;
          d.DetectionMinorVersion = 0;
          d.DetectionRegion =
              Rectangle{Point{r.x, r.y}, Point{std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height}};
          d.DetectionCertainty = 1.0f;
          hits.push_back(std::move(d));
        }
        std::lock_guard lock(store);
        (*f.Detections)[c.label()] = std::move(hits);
      },
      [&](std::string_view fault) { log::printf("DetectClassifiers: {}: {}", c.label(), fault); });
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
  // Which frame and cascade a job takes is chosen as it starts: the costliest cascade with
  // frames left whose copy is at hand, else the costliest with frames left. The long
  // detections go first, so that the last ones taken are short and the cores run out of work
  // together; and a copy is given up for another cascade only when no cascade left has one
  // ready, not each time the cascades running at once change.
  std::vector<Classifier*> list;
  list.reserve(classifiers.size());
  for (auto& c : classifiers) list.push_back(&c);
  std::stable_sort(list.begin(), list.end(),
                   [](const Classifier* a, const Classifier* b) { return a->nanosPerPixel() > b->nanosPerPixel(); });
  std::mutex picking;
  std::vector<std::size_t> nextFrame(list.size(), 0);
  RunOnDetectionThreads(ready.size() * list.size(), [&](std::size_t) {
    std::size_t k = list.size(), frame = 0;
    {
      std::lock_guard lk(picking);
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (nextFrame[j] == ready.size()) continue;
        if (k == list.size()) k = j;
        if (list[j]->copyAtHand()) {
          k = j;
          break;
        }
      }
      frame = nextFrame[k]++;
    }
    Work& w = *ready[frame];
    detectWithClassifier(*list[k], w.mat, *w.frame, w.store);
  });
}

}  // namespace ulmar
