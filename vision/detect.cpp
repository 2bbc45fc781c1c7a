#include "vision/detect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>


#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/core/types.hpp>

#include "vision/detect_pool.h"
#include "vision/vision_detail.h"
#include "platform/allowance.h"
#include "platform/glob.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar {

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
        if ((!in && !in.eof()) || !detail::cascadeFromSource(source)) source.clear();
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
