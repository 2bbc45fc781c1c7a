// Classification speed: the frames per second and peak memory of the real node next to bare
// OpenCV, many clips and one, on 640x480 and 1920x1080 frames; what a clip of 50 frames costs
// the real node next to the same operations in a bare loop; then, on 640x480 frames,
// DetectClassifiers called for one frame at a time, each cascade alone, and the classifier
// node's four workers running the whole step, with one and with three cascades.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "bench/node_cost.h"
#include "frame/detect.h"
#include "platform/cpus.h"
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
Clip movingClip(int frames, int width = 640, int height = 480);

ClassifierList& cascades(int n) {
  static ClassifierList* lists[4] = {};
  if (!lists[n]) {
    auto loaded = LoadClassifiers(std::vector<std::string>(cascadeFiles.begin(), cascadeFiles.begin() + n));
    if (!loaded) log::fatal("cannot load cascades: {}", loaded.error());
    lists[n] = new ClassifierList(std::move(*loaded));
    // The first detection starts the detection threads and makes the cascades' copies.
    Frame f = clip640().Sublimate()[0];
    DetectClassifiers(f, *lists[n]);
  }
  return *lists[n];
}

const Clip& clip640() {
  static const Clip c = movingClip(framesPerClip);
  return c;
}

// The photograph at width x height, moved 8 pixels a frame.
Clip movingClip(int frames, int width, int height) {
  return [=] {
    cv::Mat pic = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
    if (pic.empty()) log::fatal("missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures");
    cv::resize(pic, pic, cv::Size(width, height));
    Clip out;
    out.Width = static_cast<std::uint64_t>(width);
    out.Height = static_cast<std::uint64_t>(height);
    out.Channels = 3;
    out.Types = pic.type();
    for (int i = 0; i < frames; ++i) {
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
}

// DetectClassifiers called for one frame after another; each frame's cascades run side by side
// on the detection threads.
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

// Each of the three cascades alone, called for one frame at a time: what one cascade costs a
// frame, its loops helped by idle detection threads.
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

// The frames of clips, as bare OpenCV sees them.
std::vector<cv::Mat> matsOf(const Clip& c, int clips) {
  std::vector<cv::Mat> out;
  for (int k = 0; k < clips; ++k)
    for (const auto& px : c.PixelMats)
      out.emplace_back(static_cast<int>(c.Height), static_cast<int>(c.Width), static_cast<int>(c.Types),
                       const_cast<std::uint8_t*>(px.data()));
  return out;
}

std::vector<cv::CascadeClassifier> bareCascades(int n) {
  std::vector<cv::CascadeClassifier> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    if (!out[static_cast<std::size_t>(i)].load(cascadeFiles[static_cast<std::size_t>(i)]))
      log::fatal("cannot load {}", cascadeFiles[static_cast<std::size_t>(i)]);
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bare OpenCV: the cascades one after another on each frame, OpenCV's own threads inside each
// detection. Frames per second.
double bareFps(std::vector<cv::CascadeClassifier>& cascades, const std::vector<cv::Mat>& frames) {
  std::vector<cv::Rect> rects;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& m : frames)
    for (auto& c : cascades) c.detectMultiScale(m, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
  return static_cast<double>(frames.size()) / secondsSince(t0);
}

// What this machine allows: one single-threaded detection per core, each thread with its own
// cascades, frames taken in turn. Frames per second.
double limitFps(int n, const std::vector<cv::Mat>& frames) {
  const unsigned cores = usableCpus();
  std::vector<std::vector<cv::CascadeClassifier>> own;
  for (unsigned t = 0; t < cores; ++t) own.push_back(bareCascades(n));
  const int before = cv::getNumThreads();
  cv::setNumThreads(0);
  std::atomic<std::size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (unsigned t = 0; t < cores; ++t)
      ts.emplace_back([&, t] {
        std::vector<cv::Rect> rects;
        for (std::size_t i = next++; i < frames.size(); i = next++)
          for (auto& c : own[t]) c.detectMultiScale(frames[i], rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      });
  }
  const double fps = static_cast<double>(frames.size()) / secondsSince(t0);
  cv::setNumThreads(before);
  return fps;
}

// The real node fed clips of the same frames at once; frames per second from the first
// connection to the last clip downstream.
double nodeFps(const Clip& clip, const std::string& addr, bench::CountingSink& sink, int clips) {
  const int want = sink.count() + clips;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int k = 0; k < clips; ++k) senders.emplace_back([&] { (void)SendClipRetry(clip, addr, 6); });
  }
  if (!bench::waitCount(sink, want)) return 0;
  return static_cast<double>(clips) * static_cast<double>(clip.PixelMats.size()) / secondsSince(t0);
}

int widthFor(int height) { return height == 1080 ? 1920 : height == 720 ? 1280 : 640; }

// Ten frames of the moving photograph as one clip.
Clip benchClip(int height) {
  Clip c = movingClip(10, widthFor(height), height);
  c.SourceData = "bench";
  return c;
}

// The peak of bare OpenCV running n cascades in turn over clips copies of the clip of that
// height, in a process of its own: this program again, with the arguments that bareMain reads.
double barePeakMiB(int n, int clips, int height) {
  testing::Child bare({"/proc/self/exe", "--bare-peak", std::to_string(n), std::to_string(clips), std::to_string(height)});
  if (bare.waitExit(std::chrono::minutes(10)) != 0) return 0;
  return std::atof(bare.out().c_str()) / 1024;
}

int bareMain(int n, int clips, int height) {
  auto cascades = bareCascades(n);
  const Clip clip = benchClip(height);
  (void)bareFps(cascades, matsOf(clip, clips));
  std::printf("%.0f\n", bench::statusKiB(::getpid(), "VmHWM:"));
  return 0;
}

// Frames per second of the real node next to bare OpenCV with the cascades in turn and next to
// one single-threaded detection per core, on clips of ten frames sent at once: round after
// round, each round measuring the three one after another. Beside them the node's peak memory
// and that of bare OpenCV over the same frames in a process of its own. Arguments: cascades,
// clips, frame height (480, 720 or 1080).
void BM_SabrelFramesPerSecondVsBareLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int clips = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const Clip clip = benchClip(height);
  // The node takes one pattern: the cascades under their own names in a folder of their own.
  char dirTemplate[] = "/tmp/sabrel-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) log::fatal("mkdtemp failed");
  const std::filesystem::path dir(dirTemplate);
  for (int i = 0; i < n; ++i)
    std::filesystem::copy_file(cascadeFiles[static_cast<std::size_t>(i)],
                               dir / std::filesystem::path(cascadeFiles[static_cast<std::size_t>(i)]).filename());

  const std::string token = "bench-token";
  SetAuthToken(token);
  bench::CountingSink sink;
  const std::string addr = testing::loopback(testing::freePort());
  testing::Child node({ULMAR_SOURCE_DIR "/sabrel/sabrel", "-listen=" + addr, "-sendoff=" + sink.addr(),
                       "-classifiers=" + (dir / "*.xml").string()},
                      {"ULMAR_AUTH_TOKEN=" + token});
  if (!node.waitErr("Listening on " + addr, 1, std::chrono::seconds(30))) {
    state.SkipWithError("the node did not start (is it built?)");
    std::filesystem::remove_all(dir);
    return;
  }
  auto cascades = bareCascades(n);
  const auto frames = matsOf(clip, clips);
  // First detections set up threads, buffers and cascade copies on both sides.
  (void)nodeFps(clip, addr, sink, 1);
  (void)bareFps(cascades, matsOf(clip, 1));

  double bare = 0, fast = 0, limit = 0, lo = 1e9, hi = 0;
  for (auto _ : state) {
    const double b = bareFps(cascades, frames);
    const double f = nodeFps(clip, addr, sink, clips);
    const double l = limitFps(n, frames);
    if (f == 0) state.SkipWithError("clips did not arrive");
    bare += b;
    fast += f;
    limit += l;
    lo = std::min(lo, f / b);
    hi = std::max(hi, f / b);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["bare_fps"] = bare / rounds;
  state.counters["node_fps"] = fast / rounds;
  state.counters["limit_fps"] = limit / rounds;
  state.counters["node_over_bare"] = fast / bare;
  state.counters["node_over_bare_min"] = lo;
  state.counters["node_over_bare_max"] = hi;
  state.counters["limit_over_bare"] = limit / bare;
  const double nodePeak = bench::statusKiB(node.pid(), "VmHWM:") / 1024;
  const double barePeak = barePeakMiB(n, clips, height);
  state.counters["node_peak_MiB"] = nodePeak;
  state.counters["bare_peak_MiB"] = barePeak;
  state.counters["peak_over_bare"] = nodePeak / std::max(1.0, barePeak);
  // What the node keeps once idle: its detection threads go after half a second, the cascade
  // copies once it has been quiet for three, clip buffers once no clip has needed them for eight.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  state.counters["node_idle_MiB"] = bench::statusKiB(node.pid(), "VmRSS:") / 1024;
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  node.signal(SIGTERM);
  node.waitExit(std::chrono::seconds(30));
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SabrelFramesPerSecondVsBareLoop)
    ->ArgsProduct({{1, 3}, {8, 1}, {480}})
    ->ArgNames({"cascades", "clips", "height"})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SabrelFramesPerSecondVsBareLoop)
    ->Args({3, 3, 1080})
    ->ArgNames({"cascades", "clips", "height"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SabrelNodeVsBareLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectClassifiersOneThread)->Arg(1)->Arg(3)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectOneCascadeOf)->DenseRange(0, 2)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyFourWorkers)->Arg(1)->Arg(3)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// "--bare-peak cascades clips height": the bare side of the peak, for barePeakMiB.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare-peak")
    return bareMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
