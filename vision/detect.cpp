#include "vision/detect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>


#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/core/types.hpp>

#include "vision/detect_pool.h"
#include "vision/mat.h"
#include "platform/allowance.h"
#include "platform/file.h"
#include "platform/glob.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/memory_account.h"
#include "platform/quote.h"

namespace ulmar {

namespace {

// Far above any cascade OpenCV ships (the largest is under 3 MB): a bound on what a matched
// file can make the node hold.
constexpr std::size_t maxCascadeFileBytes = 64u << 20;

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

// What a detection's buffers take a pixel of the frame scaled to each of its scales, by the
// cascade's features, as bare OpenCV 4.6 peaked over what it held before (one thread; the 22
// stock cascades; grey and colour frames of 640x480 to 4096x4096, whole and split by scales):
// 9.2-10.6 bytes for Haar cascades without tilted features, 13.4-15.6 with them (a third
// integral plane), 4.8-5.4 for LBP; whole, 56-62, 84-92 and 28-32 bytes a pixel of the frame.
// Small shares add up to 4 MB besides.
constexpr std::size_t haarBytesPerScaledPixel = 11;
constexpr std::size_t tiltedHaarBytesPerScaledPixel = 16;
constexpr std::size_t lbpBytesPerScaledPixel = 6;
constexpr std::size_t bytesBesidesScales = 4 << 20;

// Whether a cascade file's text has a tilted Haar feature.
bool hasTiltedFeature(std::string_view source) {
  constexpr std::string_view tag = "<tilted>";
  for (auto at = source.find(tag); at != std::string_view::npos; at = source.find(tag, at + 1)) {
    auto v = at + tag.size();
    while (v < source.size() && (source[v] == ' ' || source[v] == '\n' || source[v] == '\r' || source[v] == '\t')) ++v;
    if (v < source.size() && source[v] != '0') return true;
  }
  return false;
}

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
  double work = 0;
};

// One scale of a detection as OpenCV 4.6's detectMultiScale runs it: the factor (a float), the
// window that the size bounds compare, the frame scaled down by the factor, the positions it
// tries (x below cols and y below rows, every step-th, step 2 below a factor of 2).
struct Scale {
  float factor = 1;
  cv::Size window;
  int cols = 0, rows = 0, step = 1;
  double scaled = 0;  // pixels of the frame at this scale, as its integrals hold them
};

std::vector<Scale> scalesOf(cv::Size win, cv::Size img) {
  std::vector<Scale> out;
  if (win.width <= 0 || win.height <= 0) return out;
  for (double factor = 1;; factor *= scaleFactor) {
    if (cvRound(win.width * factor) > img.width || cvRound(win.height * factor) > img.height) break;
    Scale s;
    s.factor = static_cast<float>(factor);
    s.window = cv::Size(cvRound(win.width * s.factor), cvRound(win.height * s.factor));
    const int w = cvRound(img.width / s.factor), h = cvRound(img.height / s.factor);
    s.cols = std::max(w + 1 - win.width, 0);
    s.rows = std::max(h + 1 - win.height, 0);
    s.step = s.factor >= 2 ? 1 : 2;
    s.scaled = (w + 1.0) * (h + 1.0);
    out.push_back(s);
  }
  return out;
}

// OpenCV divides the rows of every scale of one call into as many stripes as the first scale
// of that call has columns over 32, each a whole number of steps long, and scans a scale's rows
// only as far as those stripes reach: where they fall one step short, its last row is left out.
// So a call that starts at another scale may scan one row more or less of a later scale.
int stripesFrom(const Scale& first) { return std::max(cvCeil(first.cols / 32.), 1); }
int rowsScanned(const Scale& s, int stripes) {
  const int perStripe = std::max((s.rows / s.step + stripes - 1) / stripes, 1) * s.step;
  return std::min(stripes * perStripe, s.rows);
}

// A detection over a frame of size img with a cascade of window win, in at most n shares of
// about equal work (more where one would need more than cap bytes), smallest windows first. A
// share is a run of scales whose windows differ from those of the next, and it starts only at
// a scale from which OpenCV scans every scale of the share as far as the whole detection does:
// so the candidates of the shares, in share order, are those of the whole detection in its
// order, and grouped as OpenCV groups them they give its hits in its order.
std::vector<Share> sharesOf(cv::Size win, cv::Size img, std::size_t n, std::size_t cap, std::size_t perScaledPixel,
                            std::size_t extraBytes) {
  const auto scales = scalesOf(win, img);
  const std::size_t besides = extraBytes + bytesBesidesScales;
  const int wholeStripes = scales.empty() ? 1 : stripesFrom(scales.front());
  std::vector<double> work(scales.size());
  std::vector<std::size_t> bytes(scales.size());
  double total = 0;
  std::size_t wholeBytes = besides;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    const Scale& s = scales[i];
    const double rows = (rowsScanned(s, wholeStripes) + s.step - 1) / s.step;
    const double cols = (s.cols + s.step - 1) / s.step;
    work[i] = rows * cols;
    bytes[i] = static_cast<std::size_t>(s.scaled) * perScaledPixel;
    total += work[i];
    wholeBytes += bytes[i];
  }
  if (scales.size() < 2 || (n <= 1 && wholeBytes <= cap)) return {Share{cv::Size(), cv::Size(), wholeBytes, total}};
  const auto agrees = [&](std::size_t first, std::size_t i) {
    return rowsScanned(scales[i], stripesFrom(scales[first])) == rowsScanned(scales[i], wholeStripes);
  };
  const auto canStart = [&](std::size_t i) { return scales[i].window != scales[i - 1].window && agrees(i, i); };
  std::vector<std::size_t> starts{0};
  std::size_t held = bytes[0];
  double done = work[0];
  for (std::size_t i = 1; i < scales.size(); ++i) {
    const std::size_t first = starts.back();
    const bool wanted = (starts.size() < n && done >= total * static_cast<double>(starts.size()) / static_cast<double>(n)) ||
                        held + bytes[i] + besides > cap;
    if ((wanted || !agrees(first, i)) && canStart(i)) {
      starts.push_back(i);
      held = bytes[i];
    } else if (agrees(first, i)) {
      held += bytes[i];
    } else {
      // Scale i can neither join this share nor start one: back to the latest share whose every
      // scale to i agrees (the first always does), the shares after it joined to it.
      for (;;) {
        const std::size_t f = starts.back();
        bool all = true;
        for (std::size_t j = f; j <= i && all; ++j) all = agrees(f, j);
        if (all) break;
        starts.pop_back();
      }
      held = 0;
      for (std::size_t j = starts.back(); j <= i; ++j) held += bytes[j];
    }
    done += work[i];
  }
  std::vector<Share> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t first = starts[k];
    const std::size_t last = k + 1 < starts.size() ? starts[k + 1] - 1 : scales.size() - 1;
    Share sh;
    sh.min = first == 0 ? cv::Size() : scales[first].window;
    sh.max = last + 1 == scales.size() ? cv::Size() : scales[last].window;
    sh.bytes = besides;
    for (std::size_t j = first; j <= last; ++j) {
      sh.bytes += bytes[j];
      sh.work += work[j];
    }
    out.push_back(sh);
  }
  return out;
}

// What detections may hold without waiting on what the node holds for its peers.
std::size_t workRoom() {
  auto& account = MemoryAccount::process();
  const std::uint64_t reserve = account.workReserve();
  return static_cast<std::size_t>(reserve > 0 ? std::min(reserve, account.capacity()) : account.capacity());
}

// Into how many shares of about equal work a detection of a call's last round is split at
// most: the scales of a 640x480 frame give shares of 1-12% of its work, so that the last
// ones taken are a few milliseconds long.
constexpr std::size_t tailShares = 16;

// How long a share that needs more than workRoom waits for room before it fails.
constexpr auto beyondRoomWait = std::chrono::seconds(10);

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
  std::size_t room = 0;  // what a share may take without waiting for peers' bytes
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
      // Split, the shares' candidates are grouped once all are in. OpenCV's own call clips its
      // results to the frame after grouping them: a share's candidates are had unclipped, from
      // the implementation it calls, and clipped once grouped.
      if (whole)
        cascade.detectMultiScale(mat, rects, scaleFactor, minNeighbours, 0, sh.min, sh.max);
      else if (cascade.cc)
        cascade.cc->detectMultiScale(mat, rects, scaleFactor, 0, 0, sh.min, sh.max);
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
  // More than the account holds at all never fits; more than detections' room may, once
  // peers' bytes are given back.
  if (const auto most = MemoryAccount::process().capacity(); sh.bytes > most) {
    failed(fmt::format("detection buffers of about {} MiB do not fit the {} MiB this process may give detections",
                       sh.bytes >> 20, most >> 20));
    return;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (sh.bytes > d.room) deadline = std::chrono::steady_clock::now() + beyondRoomWait;
  auto mine = c.takeCopyFor(sh.bytes, deadline);
  if (!mine) {
    failed(mine.error().message());
    return;
  }
  if (*mine) {
    detect(**mine);
    c.giveCopy(std::move(*mine));
  } else if (auto room = c.roomForOwn(sh.bytes, deadline); !room) {
    failed(room.error().message());
    return;
  } else {
    std::lock_guard lock(c.mu);
    if (c.cc) {
      detect(*c.cc);
      c.keepForOwn(std::move(*room), sh.bytes);
    }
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
          // As OpenCV clips its results: to the frame, those left empty dropped.
          const cv::Rect frame(0, 0, mat.cols, mat.rows);
          std::erase_if(rects, [&](cv::Rect& r) {
            r &= frame;
            return r.area() <= 0;
          });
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

namespace detail {

std::size_t bufferBytesPerScaledPixel(int featureType, const std::string& source) {
  // CascadeClassifier::getFeatureType's values (its FeatureEvaluator's, not in a public header).
  constexpr int haar = 0, lbp = 1;
  if (featureType == lbp) return lbpBytesPerScaledPixel;
  if (featureType == haar && !source.empty() && !hasTiltedFeature(source))
    return haarBytesPerScaledPixel;
  return tiltedHaarBytesPerScaledPixel;
}

}  // namespace detail

Result<ClassifierList> LoadClassifiers(const std::vector<std::string>& patterns) {
  silenceOpenCV();
  // Cascades loaded before a failure are released with this list.
  ClassifierList out;
  for (const auto& pattern : patterns) {
    auto paths = Glob(pattern);
    if (!paths) return fail(wrapf(paths.error(), "bad classifier pattern {}: {}", quote(pattern), paths.error()));
    if (paths->empty()) return fail(errorf("classifier pattern {} matched no files", quote(pattern)));
    for (auto& path : *paths) {
      // Read once: the cascade is made from the text, and the record keeps the text for the
      // copies that detections at the same time need.
      auto source = readWholeFile(path, maxCascadeFileBytes);
      std::unique_ptr<cv::CascadeClassifier> cascade;
      if (source) {
        if (auto parsed = detail::parsedCascade(*source)) cascade = detail::cascadeFromParsed(*parsed);
      }
      if (!cascade) return fail(errorf("cannot load cascade {}", quote(path)));
      std::string label = lastElement(path);
      out.emplace_back(std::move(path), std::move(label), std::move(cascade), std::move(*source));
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

  // Too few detections to keep every thread busy to the end (a clip alone): the ones taken
  // last, a thread's worth, are split by their scales into shares of many sizes, and the
  // shares are taken once the whole detections are, largest first, so that the threads run
  // out of work together rather than some waiting while others end a long piece. Measured
  // with per-event traces of one clip of ten 640x480 frames: the whole detections kept every
  // thread busy, and with shares of about equal size the threads ended up to a share apart
  // (50-80 ms). With other callers' detections waiting, those fill the threads instead; those
  // of clips still on their way are not seen yet. Splitting every detection of the first of
  // three 1920x1080 clips (30 detections) raised the node's peak from about 3.5 to over 4 x
  // bare OpenCV's, at no gain in frames per second: only the last round is split, into
  // shares whose buffers are smaller than a whole detection's.
  const std::size_t threads = DetectionThreadCount();
  const std::size_t room = workRoom();
  const std::size_t whole = ready.size() * list.size();
  const bool alone = whole > 0 && whole < 4 * threads && !OtherDetectionsWaiting();
  const std::size_t tail = alone ? std::min(whole, threads) : 0;

  // Each job runs one whole detection or one share of a split one.
  struct Piece {
    Detecting* d = nullptr;
    std::size_t share = 0;
    double cost = 0;
  };
  std::vector<std::unique_ptr<Detecting>> detecting;
  detecting.reserve(whole);
  std::vector<std::vector<Detecting*>> wholeOf(list.size());  // per cascade, frame by frame
  std::vector<Piece> shares;
  for (std::size_t k = 0, order = 0; k < list.size(); ++k) {
    for (std::size_t fr = 0; fr < ready.size(); ++fr, ++order) {
      auto d = std::make_unique<Detecting>();
      d->c = list[k];
      d->frame = fr;
      const cv::Mat& m = ready[fr]->mat;
      // A colour frame is turned grey for each share.
      const std::size_t grey = m.channels() > 1 ? m.total() : 0;
      d->shares = sharesOf(list[k]->windowSize(), m.size(), order + tail >= whole ? tailShares : 1, room,
                           list[k]->bytesPerScaledPixel(), grey);
      d->room = room;
      d->found.resize(d->shares.size());
      d->left = d->shares.size();
      if (d->shares.size() == 1) {
        wholeOf[k].push_back(d.get());
      } else {
        // What the share costs, as the cascade's recent detections took: the same for every
        // cascade before any has run.
        double total = 0;
        for (const auto& sh : d->shares) total += sh.work;
        const double perWork = total > 0 ? std::max(list[k]->nanosPerPixel(), 1.0) * static_cast<double>(m.total()) / total : 0;
        for (std::size_t i = 0; i < d->shares.size(); ++i) shares.push_back({d.get(), i, d->shares[i].work * perWork});
      }
      detecting.push_back(std::move(d));
    }
  }
  std::stable_sort(shares.begin(), shares.end(), [](const Piece& a, const Piece& b) { return a.cost > b.cost; });

  // Which cascade a whole detection is of is chosen as it starts: the costliest cascade with
  // detections left whose copy is at hand, else the costliest with detections left, so that
  // a copy is given up for another cascade only when no cascade left has one ready. Once no
  // more whole detections are left than threads, the costliest goes first whether its copy is
  // at hand or not: the last whole ones are then the shortest (making a copy costs some 6-40
  // ms, a detection 250-550 ms on 640x480). Shares wait for the whole detections: taken
  // first, as they were when their cascade's copy was at hand, they left whole detections of
  // half a second for the end.
  std::mutex picking;
  std::vector<std::size_t> nextWhole(list.size(), 0);
  std::size_t wholeLeft = 0, nextPiece = 0;
  for (const auto& w : wholeOf) wholeLeft += w.size();
  RunOnDetectionThreads(wholeLeft + shares.size(), [&](std::size_t) {
    Piece piece;
    {
      std::lock_guard lk(picking);
      if (wholeLeft > 0) {
        std::size_t k = list.size();
        for (std::size_t j = 0; j < list.size(); ++j) {
          if (nextWhole[j] == wholeOf[j].size()) continue;
          if (k == list.size()) k = j;
          if (wholeLeft <= threads) break;
          if (list[j]->copyAtHand()) {
            k = j;
            break;
          }
        }
        piece.d = wholeOf[k][nextWhole[k]++];
        --wholeLeft;
      } else {
        piece = shares[nextPiece++];
      }
    }
    Work& w = *ready[piece.d->frame];
    runShare(*piece.d, piece.share, w.mat);
    if (piece.d->left.fetch_sub(1) == 1) finishDetection(*piece.d, w.mat, *w.frame, w.store);
  });
}

}  // namespace ulmar
