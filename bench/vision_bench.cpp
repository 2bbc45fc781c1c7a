// Motion over a 50-frame 640x480x3 clip, beside the same OpenCV calls in a bare loop, and
// cascade detection with one and with three cascades on one 640x480 frame.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/detect.h"
#include "vision/motion.h"

namespace ulmar {
namespace {

// Fifty frames give 49 consecutive pairs to compare per iteration.
constexpr int kWidth = 640, kHeight = 480, kFrames = 50;
const std::string kCascades = "/usr/share/opencv4/haarcascades/";

// Loaded once, on the first call; a missing file gives an empty Mat, which every benchmark checks
// and skips on.
const cv::Mat& astronaut() {
  static const cv::Mat m = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  return m;
}

// The photograph enlarged, each frame a view one step further along: real motion in every pair.
const Clip& movingClip() {
  static const Clip clip = [] {
    Clip c;
    cv::Mat big;
    // Enlarged to 740x530 so that frame i's view, offset by (2i, i), stays inside: frame 49 spans
    // x 98 to 737 and y 49 to 528.
    cv::resize(astronaut(), big, cv::Size(kWidth + 2 * kFrames, kHeight + kFrames));
    for (int i = 0; i < kFrames; ++i) {
      // The clone makes the view one contiguous 640x480 block, so data and total() x elemSize()
      // (921,600 bytes) cover exactly its pixels.
      cv::Mat view = big(cv::Rect(2 * i, i, kWidth, kHeight)).clone();
      c.PixelMats.push_back(Bytes::copyOf(view.data, view.total() * view.elemSize()));
      c.Guids.push_back(Bytes::copyOf("frame-" + std::to_string(i)));
      c.Timestamps.push_back(i);
    }
    c.Width = kWidth;
    c.Height = kHeight;
    c.Types = CV_8UC3;
    c.Channels = 3;
    return c;
  }();
  return clip;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kFrames);
  // Per iteration: 50 frames and 50 x 640 x 480 x 3 = 46,080,000 bytes.
  state.SetBytesProcessed(state.iterations() * kFrames * std::int64_t{kWidth} * kHeight * 3);
}

void BM_CountChangedPixels(benchmark::State& state) {
  if (astronaut().empty()) return state.SkipWithError("run scripts/fetch-fixtures first");
  // A mutable copy, since the shared clip is const and its Comparisons are read after each run.
  Clip c = movingClip();
  for (auto _ : state) {
    // Threshold 30 matches the bare loop's 30.0, so both benchmarks do the same work.
    auto r = CountChangedPixels(c, 30);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(c.Comparisons.data());
  }
  // The peak comes from the last iteration's comparisons.
  state.counters["peak_percent"] = static_cast<double>(GetHighestMotion(c));
  report(state);
}
BENCHMARK(BM_CountChangedPixels)->Unit(benchmark::kMillisecond);

// The same work with nothing around the OpenCV calls.
void BM_BareOpenCVLoop(benchmark::State& state) {
  if (astronaut().empty()) return state.SkipWithError("run scripts/fetch-fixtures first");
  const Clip& c = movingClip();
  std::vector<std::int64_t> counts(kFrames - 1);
  for (auto _ : state) {
    for (int i = 0; i + 1 < kFrames; ++i) {
      // Wraps the clip's bytes without copying; the const_cast only satisfies the Mat constructor,
      // and the data is only read.
      cv::Mat a(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t*>(c.PixelMats[i].data()));
      cv::Mat b(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t*>(c.PixelMats[i + 1].data()));
      cv::Mat diff, grey, binary;
      cv::absdiff(a, b, diff);
      cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
      // Grey values above 30 become 255 and the rest 0, so countNonZero gives the changed pixels.
      cv::threshold(grey, binary, 30.0, 255.0, cv::THRESH_BINARY);
      counts[i] = cv::countNonZero(binary);
    }
    benchmark::DoNotOptimize(counts.data());
  }
  report(state);
}
BENCHMARK(BM_BareOpenCVLoop)->Unit(benchmark::kMillisecond);

// Three small copies of the photograph on a grey 640x480 frame: three faces.
Frame threeFacesFrame() {
  cv::Mat canvas(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128)), small;
  // Three 213-pixel tiles span 639 of the 640 columns, and y = 133 is about (480 - 213) / 2,
  // centring them vertically.
  cv::resize(astronaut(), small, cv::Size(213, 213), 0, 0, cv::INTER_AREA);
  for (int i = 0; i < 3; ++i) small.copyTo(canvas(cv::Rect(i * 213, 133, 213, 213)));
  Frame f;
  f.PixelBytes = Bytes::copyOf(canvas.data, canvas.total() * canvas.elemSize());
  f.Width = kWidth;
  f.Height = kHeight;
  f.ImageType = CV_8UC3;
  f.Channels = 3;
  return f;
}

void BM_DetectClassifiers(benchmark::State& state) {
  if (astronaut().empty()) return state.SkipWithError("run scripts/fetch-fixtures first");
  std::vector<std::string> patterns = {kCascades + "haarcascade_frontalface_default.xml"};
  // Argument 3 adds two more cascades to the default face cascade, so load and detection cost can
  // be compared.
  if (state.range(0) == 3) {
    patterns.push_back(kCascades + "haarcascade_frontalface_alt.xml");
    patterns.push_back(kCascades + "haarcascade_eye.xml");
  }
  auto list = LoadClassifiers(patterns);
  if (!list) return state.SkipWithError(list.error().message().c_str());
  const Frame base = threeFacesFrame();
  std::size_t hits = 0;
  for (auto _ : state) {
    // Each run starts from a fresh copy with no detections; DetectClassifiers fills them in.
    Frame f = base;
    f.Detections.reset();
    DetectClassifiers(f, *list);
    // Reset so the counter reports the hits of the last run only.
    hits = 0;
    for (const auto& [label, found] : *f.Detections) hits += found.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetItemsProcessed(state.iterations());
  for (auto& c : *list) c.Close();
}
// Real time is reported because detection may run outside the benchmark's thread.
BENCHMARK(BM_DetectClassifiers)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ulmar
