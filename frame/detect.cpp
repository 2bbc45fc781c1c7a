#include "frame/detect.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <unordered_map>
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

namespace {

std::atomic<std::uint64_t> nextClassifierId{1};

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

Classifier::Classifier() : id_(nextClassifierId++) {}
Classifier::Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
                       std::string source)
    : Path(std::move(path)),
      Label(std::move(label)),
      cc(std::move(cascade)),
      id_(nextClassifierId++),
      source_(std::move(source)) {}
Classifier::~Classifier() = default;

void Classifier::Close() { cc.reset(); }

const std::string& Classifier::label() const { return Label.empty() ? Path : Label; }

cv::CascadeClassifier* Classifier::threadCopy() {
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<cv::CascadeClassifier>> copies;
  if (auto it = copies.find(id_); it != copies.end()) return it->second.get();
  if (source_.empty() || noCopies_.load(std::memory_order_relaxed)) return nullptr;
  auto made = copyOf(source_);
  if (!made) {
    // Cannot be read so: cc serves the detections in turn.
    noCopies_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  try {
    return copies.emplace(id_, std::move(made)).first->second.get();
  } catch (...) {
    return nullptr;  // no memory for it now: cc serves this one
  }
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
    try {
      cascade.detectMultiScale(mat, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
    } catch (...) {
      rects.clear();
    }
  };
  if (!c.cc) return;
  if (auto* mine = c.threadCopy()) {
    detect(*mine);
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
