#include "frame/detect.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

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

Classifier::Classifier() = default;
Classifier::Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
                       std::string source)
    : Path(std::move(path)), Label(std::move(label)), cc(std::move(cascade)), source_(std::move(source)) {}
Classifier::~Classifier() = default;

void Classifier::Close() {
  cc.reset();
  idle_.clear();
  copies_.clear();
}

const std::string& Classifier::label() const { return Label.empty() ? Path : Label; }

namespace {

// A copy of a cascade from its file's text; null when OpenCV cannot read it so.
std::unique_ptr<cv::CascadeClassifier> copyOf(const std::string& source) {
  try {
    cv::FileStorage fs(source, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    auto c = std::make_unique<cv::CascadeClassifier>();
    if (fs.isOpened() && c->read(fs.getFirstTopLevelNode()) && !c->empty()) return c;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

cv::CascadeClassifier* Classifier::acquire() {
  std::unique_lock lk(mu);
  for (;;) {
    if (!cc) return nullptr;
    if (!ccBusy_) {
      ccBusy_ = true;
      return cc.get();
    }
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (!source_.empty() && !noCopies_) {
      // Copies are made outside the lock; the text never changes after loading.
      lk.unlock();
      auto made = copyOf(source_);
      lk.lock();
      if (made && cc) {
        try {
          copies_.reserve(copies_.size() + 1);
          idle_.reserve(copies_.size() + 1);
          copies_.push_back(std::move(made));
          return copies_.back().get();
        } catch (...) {
        }
      }
      // No copy to be had: the instances there are serve in turn.
      noCopies_ = true;
      continue;
    }
    freed_.wait(lk);
  }
}

void Classifier::release(cv::CascadeClassifier* instance) noexcept {
  if (!instance) return;
  {
    std::lock_guard lk(mu);
    if (instance == cc.get())
      ccBusy_ = false;
    else
      idle_.push_back(instance);  // never grows: reserved when the copy was made
  }
  freed_.notify_one();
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

// One detection: an instance of the cascade for its duration, never while storing.
void detectWithClassifier(Classifier& c, const cv::Mat& mat, Frame& f, std::mutex& store) {
  std::vector<cv::Rect> rects;
  try {
    if (auto* cascade = c.acquire()) {
      try {
        cascade->detectMultiScale(mat, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      } catch (...) {
        rects.clear();
      }
      c.release(cascade);
    }
  } catch (...) {
    rects.clear();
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
      // Kept for the copies that detections at the same time need; a file that cannot be
      // read again leaves the loaded cascade to serve alone.
      std::string source;
      try {
        std::ifstream in(path, std::ios::binary);
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) source.clear();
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
  std::vector<Classifier*> list;
  list.reserve(classifiers.size());
  for (auto& c : classifiers) list.push_back(&c);
  RunOnDetectionThreads(ready.size() * list.size(), [&](std::size_t job) {
    Work& w = *ready[job / list.size()];
    detectWithClassifier(*list[job % list.size()], w.mat, *w.frame, w.store);
  });
}

}  // namespace ulmar
