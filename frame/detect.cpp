#include "frame/detect.h"

#include <exception>
#include <latch>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/vision_detail.h"
#include "platform/glob.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar {

Classifier::Classifier() = default;
Classifier::Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade)
    : Path(std::move(path)), Label(std::move(label)), cc(std::move(cascade)) {}
Classifier::~Classifier() = default;

void Classifier::Close() { cc.reset(); }

const std::string& Classifier::label() const { return Label.empty() ? Path : Label; }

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

// Counts down when it goes out of scope, whichever way the task ends.
struct CountDown {
  std::latch& l;
  ~CountDown() { l.count_down(); }
};

void detectWithClassifier(Classifier& c, const cv::Mat& mat, Frame& f, std::mutex& store, std::latch& done) {
  CountDown guard{done};
  std::vector<cv::Rect> rects;
  {
    std::lock_guard lock(c.mu);
    if (c.cc) {
      try {
        c.cc->detectMultiScale(mat, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      } catch (...) {
        rects.clear();
      }
    }
  }
  if (rects.empty()) return;

  // Runs on a thread of its own, which nothing thrown may leave: memory running out costs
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
      out.emplace_back(std::move(path), std::move(label), std::move(cascade));
    }
  }
  if (out.empty()) return fail(Error("no classifiers configured"));
  return out;
}

void DetectClassifiers(Frame& f, ClassifierList& classifiers) {
  if (classifiers.empty()) return;
  if (!f.Detections) f.Detections = std::make_shared<DetectionMap>();
  silenceOpenCV();

  auto mat = detail::fittedMat(f);
  if (!mat) {
    log::printf("DetectClassifiers: converting frame to Mat: {}", mat.error());
    return;
  }
  std::mutex store;
  std::latch done(static_cast<std::ptrdiff_t>(classifiers.size()));
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(classifiers.size());
    for (auto& c : classifiers) {
      try {
        tasks.emplace_back([&c, &mat, &f, &store, &done] { detectWithClassifier(c, *mat, f, store, done); });
      } catch (const std::exception&) {
        // No thread to spare: this cascade runs here, after the others have started.
        detectWithClassifier(c, *mat, f, store, done);
      }
    }
    done.wait();
  }
}

}  // namespace ulmar
