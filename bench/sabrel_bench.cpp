// Classification speed on 640x480 frames: the classifier node's four workers running the
// whole step, next to DetectClassifiers alone on one thread, with one and with three cascades.
// Then what a clip of 50 frames costs the real node next to the same operations in a bare loop.

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/node_cost.h"
#include "frame/detect.h"
#include "platform/log.h"
#include "platform/waitgroup.h"
#include "sabrel/classify.h"

namespace {

using namespace ulmar;
using sabrel::ClipChan;
using sabrel::SendoffChan;

constexpr int framesPerClip = 8;
constexpr int clipsPerRound = 4;
constexpr int workers = 4;

const std::vector<std::string> cascadeFiles = {
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
    "/usr/share/opencv4/haarcascades/haarcascade_eye.xml",
    "/usr/share/opencv4/haarcascades/haarcascade_profileface.xml",
};

const Clip& clip640();

ClassifierList& cascades(int n) {
  static ClassifierList* lists[4] = {};
  if (!lists[n]) {
    auto loaded = LoadClassifiers(std::vector<std::string>(cascadeFiles.begin(), cascadeFiles.begin() + n));
    if (!loaded) log::fatal("cannot load cascades: {}", loaded.error());
    lists[n] = new ClassifierList(std::move(*loaded));
    // OpenCV sets up its thread pool and the cascades' buffers on the first detection.
    Frame f = clip640().Sublimate()[0];
    DetectClassifiers(f, *lists[n]);
  }
  return *lists[n];
}

// The photograph at 640x480, moved 8 pixels a frame.
const Clip& clip640() {
  static const Clip c = [] {
    cv::Mat pic = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
    if (pic.empty()) log::fatal("missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures");
    cv::resize(pic, pic, cv::Size(640, 480));
    Clip out;
    out.Width = 640;
    out.Height = 480;
    out.Channels = 3;
    out.Types = pic.type();
    for (int i = 0; i < framesPerClip; ++i) {
      const int s = i * 8;
      cv::Mat f(pic.rows, pic.cols, pic.type());
      if (s == 0) {
        pic.copyTo(f);
      } else {
        pic.colRange(0, pic.cols - s).copyTo(f.colRange(s, pic.cols));
        pic.colRange(pic.cols - s, pic.cols).copyTo(f.colRange(0, s));
      }
      out.PixelMats.push_back(Bytes::copyOf(f.data, f.total() * f.elemSize()));
      out.Guids.push_back(Bytes::copyOf("id" + std::to_string(i)));
      out.Timestamps.push_back(i);
    }
    return out;
  }();
  return c;
}

// DetectClassifiers over the clip's frames, one after another on this thread.
void BM_DetectClassifiersOneThread(benchmark::State& state) {
  auto& list = cascades(static_cast<int>(state.range(0)));
  const auto frames = clip640().Sublimate();
  std::size_t n = 0;
  for (auto _ : state) {
    Frame f = frames[n++ % frames.size()];
    f.Detections = nullptr;
    DetectClassifiers(f, list);
    benchmark::DoNotOptimize(f.Detections);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["cascades"] = static_cast<double>(state.range(0));
}

// Each of the three cascades alone: the slowest bounds what four workers can reach, since a
// cascade serves one frame at a time across the whole node.
void BM_DetectOneCascadeOf(benchmark::State& state) {
  static ClassifierList* single[3] = {};
  const auto i = static_cast<std::size_t>(state.range(0));
  if (!single[i]) {
    auto loaded = LoadClassifiers({cascadeFiles[i]});
    if (!loaded) log::fatal("cannot load cascade: {}", loaded.error());
    single[i] = new ClassifierList(std::move(*loaded));
  }
  const auto frames = clip640().Sublimate();
  std::size_t n = 0;
  for (auto _ : state) {
    Frame f = frames[n++ % frames.size()];
    f.Detections = nullptr;
    DetectClassifiers(f, *single[i]);
    benchmark::DoNotOptimize(f.Detections);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(cascadeFiles[i].substr(cascadeFiles[i].rfind('/') + 1));
}

// Four classify workers take clipsPerRound clips of framesPerClip frames each and queue
// them for sending; one round per iteration.
void BM_ClassifyFourWorkers(benchmark::State& state) {
  auto& list = cascades(static_cast<int>(state.range(0)));
  log::CaptureForTest quiet;  // the forwarding lines
  for (auto _ : state) {
    ClipChan in(clipsPerRound);
    SendoffChan out(clipsPerRound);
    for (int i = 0; i < clipsPerRound; ++i) in.tryPut(clip640());
    in.close();
    WaitGroup wg;
    wg.add(workers);
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w)
      ts.emplace_back([&] { sabrel::classifyWorker(in, out, list, 0, "", wg); });
    wg.wait();
    if (out.size() != clipsPerRound) state.SkipWithError("a clip was not queued");
    quiet.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clipsPerRound * framesPerClip);
  state.counters["cascades"] = static_cast<double>(state.range(0));
}

// The photograph moving 8 pixels a frame, 50 frames of 640x480x3.
Clip clip640x50() {
  const Clip& eight = clip640();
  Clip c = eight;
  c.PixelMats.clear();
  c.Guids.clear();
  c.Timestamps.clear();
  c.SourceData = "bench";
  for (int i = 0; i < 50; ++i) {
    c.PixelMats.push_back(eight.PixelMats[static_cast<std::size_t>(i) % eight.PixelMats.size()]);
    c.Guids.push_back(Bytes::copyOf("id" + std::to_string(i)));
    c.Timestamps.push_back(static_cast<std::uint64_t>(i));
  }
  return c;
}

// CPU time and page faults per clip of the real node, with the frontal-face cascade, next
// to the bare loop; one run.
void BM_SabrelNodeVsBareLoop(benchmark::State& state) {
  auto& list = cascades(1);
  bench::nodeVsBareLoop(state, ULMAR_SOURCE_DIR "/sabrel/sabrel", {"-classifiers=" + cascadeFiles[0]}, "sendoff",
                        clip640x50(), 1, 4, [&list](Clip& c) {
                          bench::bareMotion(c, sabrel::ownThreshold);
                          std::vector<Frame> frames = c.Sublimate();
                          c.Detections.assign(frames.size(), nullptr);
                          for (std::size_t i = 0; i < frames.size(); ++i) {
                            DetectClassifiers(frames[i], list);
                            c.Detections[i] = frames[i].Detections;
                          }
                        });
}

}  // namespace

BENCHMARK(BM_SabrelNodeVsBareLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectClassifiersOneThread)->Arg(1)->Arg(3)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectOneCascadeOf)->DenseRange(0, 2)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyFourWorkers)->Arg(1)->Arg(3)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
