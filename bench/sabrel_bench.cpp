// Classification speed: the frames per second, cores busy and peak memory of the real node
// next to bare OpenCV and the machine's ceiling, many clips and one, on 640x480 and 1920x1080
// frames; what a clip of 50 frames costs the real node next to the same operations in a bare
// loop; then, on 640x480 frames, DetectClassifiers called for one frame at a time, each cascade
// alone, and the classifier node's four workers running the whole step, with one and with three
// cascades.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "bench/node_cost.h"
#include "bench/sabrel_peers.h"
#include "vision/detect.h"
#include "platform/allowance.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/waitgroup.h"
#include "sabrel/classify.h"
#include "tests/support/moving_picture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ulmar;
using namespace ulmar::sabrelbench;
using sabrel::ClipChan;
using sabrel::SendoffChan;

constexpr int framesPerClip = 8;
constexpr int clipsPerRound = 4;
constexpr int workers = 4;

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
    return testing::movingPictureClip(pic, frames, 8);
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

// The run and run-queue wait times of each thread of a process, by thread id.
struct ThreadTime {
  std::string name;
  double run = 0, wait = 0;
};
using ThreadTimes = std::map<int, ThreadTime>;

ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm"), sched(t.path() / "schedstat");
    ThreadTime tt;
    if (!std::getline(comm, tt.name) || !(sched >> tt.run >> tt.wait)) continue;
    tt.run /= 1e9;
    tt.wait /= 1e9;
    out[std::atoi(t.path().filename().c_str())] = std::move(tt);
  }
  return out;
}

// What each group of threads ran and waited for a core over a round, on standard error; a
// thread that ended before the round did is not among them.
void printThreadTimes(const char* who, pid_t pid, const ThreadTimes& before, double wall) {
  struct Group {
    int threads = 0;
    double run = 0, wait = 0;
  };
  std::map<std::string, Group> delta;
  for (const auto& [tid, now] : threadTimes(pid)) {
    double run = now.run, wait = now.wait;
    if (auto it = before.find(tid); it != before.end()) {
      run -= it->second.run;
      wait -= it->second.wait;
    }
    if (run < 0.001 && wait < 0.001) continue;
    auto& d = delta[now.name];
    ++d.threads;
    d.run += run;
    d.wait += wait;
  }
  std::fprintf(stderr, "  %s threads over %.2f s:", who, wall);
  for (const auto& [name, d] : delta)
    std::fprintf(stderr, " %s x%d ran %.2f s waited %.2f s;", name.c_str(), d.threads, d.run, d.wait);
  std::fprintf(stderr, "\n");
}

// The real node's frames per second and cores busy over one round: clips copies of the
// captured bytes sent at once, from the first byte to the last clip downstream.
struct Round {
  double fps = 0, busy = 0;
};

Round nodeRound(const testing::Child& node, const std::vector<std::uint8_t>& bytes, const std::string& addr,
                ReadingSink& sink, int clips, int frames, const char* who = nullptr) {
  const int want = sink.count() + clips;
  const ThreadTimes threadsBefore = who ? threadTimes(node.pid()) : ThreadTimes{};
  const bench::Cost before = bench::processCost(node.pid());
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int k = 0; k < clips; ++k)
      senders.emplace_back([&] {
        auto c = dialTcp(addr, std::chrono::seconds(10));
        if (!c) return;
        (void)(*c)->write(bytes);
        (*c)->close();
      });
  }
  if (!bench::waitCount(sink, want)) return {};
  const double wall = secondsSince(t0);
  const bench::Cost used = bench::processCost(node.pid()) - before;
  if (who) printThreadTimes(who, node.pid(), threadsBefore, wall);
  return {clips * frames / wall, (used.user + used.sys) / wall};
}

// What this machine allows: one single-threaded detection per core, each thread with its own
// cascades (kept, so that they are warm), frames taken in turn. Frames per second.
double ceilingFps(int n, const std::vector<cv::Mat>& frames) {
  static std::map<int, std::vector<std::vector<cv::CascadeClassifier>>> kept;
  auto& own = kept[n];
  const unsigned cores = usableCpus();
  const int before = cv::getNumThreads();
  cv::setNumThreads(0);
  const auto detectAll = [&](std::size_t count) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> ts;
    for (unsigned t = 0; t < cores; ++t)
      ts.emplace_back([&, t] {
        std::vector<cv::Rect> rects;
        for (std::size_t i = next++; i < count; i = next++)
          for (auto& c : own[t]) c.detectMultiScale(frames[i % frames.size()], rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      });
  };
  if (own.empty()) {
    for (unsigned t = 0; t < cores; ++t) own.push_back(bareCascades(n));
    detectAll(cores);
  }
  const auto t0 = std::chrono::steady_clock::now();
  detectAll(frames.size());
  const double fps = static_cast<double>(frames.size()) / secondsSince(t0);
  cv::setNumThreads(before);
  return fps;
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

// "--bare-peak-picture cascades|body width height channels": bare OpenCV's peak for one frame as
// clip-send makes it (the photograph resized, grey for one channel), for bench/sabrel_memory.sh.
// The set "body" is upperbody, fullbody and eye_tree_eyeglasses (all with tilted features).
int barePictureMain(const std::string& set, int width, int height, int channels) {
  std::vector<cv::CascadeClassifier> cascades;
  if (set == "body") {
    for (const char* f : {"upperbody", "fullbody", "eye_tree_eyeglasses"})
      if (!cascades.emplace_back().load(std::string("/usr/share/opencv4/haarcascades/haarcascade_") + f + ".xml"))
        log::fatal("cannot load the {} cascade", f);
  } else {
    cascades = bareCascades(std::atoi(set.c_str()));
  }
  cv::Mat pic = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  if (pic.empty()) log::fatal("missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures");
  cv::resize(pic, pic, cv::Size(width, height));
  if (channels == 1) cv::cvtColor(pic, pic, cv::COLOR_BGR2GRAY);
  (void)bareFps(cascades, {pic});
  std::printf("%.0f\n", bench::statusKiB(::getpid(), "VmHWM:"));
  return 0;
}

// Frames per second of the real node on clips of ten frames whose bytes were captured once and
// are sent at once, into a downstream that only reads; beside them the cores the node kept
// busy (its CPU time over the round's wall time), bare OpenCV with its own threads detecting
// one frame at a time, the machine's ceiling (one single-threaded detection per core, each
// with cascades of its own) and the ratios. Each node runs two rounds in a row and the second
// counts. Then the node's peak memory next to bare OpenCV's over the same frames. With
// ULMAR_OLD_SABREL set, that program runs beside this tree's, round for round; with
// ULMAR_BENCH_THREADS set, each counted round prints what the node's threads ran and waited.
// Arguments: cascades, clips, frame height (480, 720 or 1080).
void BM_SabrelFramesPerSecondVsBareLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int clips = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const Clip clip = benchClip(height);
  const int frames = static_cast<int>(clip.PixelMats.size());
  const std::filesystem::path dir = cascadeFolder(n, "sabrel-bench");

  const std::string token = "bench-token";
  const std::vector<std::uint8_t> bytes = capturedBytes(clip, token);
  ReadingSink sink;
  std::vector<BenchNode> nodes = startNodes(state, dir, sink.addr(), token);
  if (nodes.empty()) {
    std::filesystem::remove_all(dir);
    return;
  }
  auto cascades = bareCascades(n);
  const auto mats = matsOf(clip, clips);
  (void)bareFps(cascades, matsOf(clip, 1));
  const bool perThread = std::getenv("ULMAR_BENCH_THREADS") != nullptr;

  double bare = 0, ceiling = 0, load = 0;
  for (auto _ : state) {
    bare += bareFps(cascades, mats);
    ceiling += ceilingFps(n, mats);
    for (auto& nd : nodes) {
      (void)nodeRound(*nd.proc, bytes, nd.addr, sink, clips, frames);
      const Round r = nodeRound(*nd.proc, bytes, nd.addr, sink, clips, frames, perThread ? nd.name.c_str() : nullptr);
      if (r.fps == 0) state.SkipWithError("clips did not arrive");
      nd.fps += r.fps;
      nd.busy += r.busy;
    }
    double l[1] = {0};
    if (::getloadavg(l, 1) == 1) load = std::max(load, l[0]);
  }
  const double rounds = static_cast<double>(state.iterations());
  bare /= rounds;
  ceiling /= rounds;
  state.counters["bare_fps"] = bare;
  state.counters["ceiling_fps"] = ceiling;
  for (auto& nd : nodes) {
    const double fps = nd.fps / rounds;
    state.counters[nd.name + "_fps"] = fps;
    state.counters[nd.name + "_busy"] = nd.busy / rounds;
    state.counters[nd.name + "_over_ceiling"] = fps / ceiling;
    state.counters[nd.name + "_over_bare"] = fps / bare;
  }
  const double barePeak = barePeakMiB(n, clips, height);
  state.counters["bare_peak_MiB"] = barePeak;
  for (auto& nd : nodes) {
    const double peak = bench::statusKiB(nd.proc->pid(), "VmHWM:") / 1024;
    state.counters[nd.name + "_peak_MiB"] = peak;
    state.counters[nd.name + "_peak_over_bare"] = peak / std::max(1.0, barePeak);
  }
  // What the nodes keep once idle: detection threads and cascade copies go by their clocks.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  for (auto& nd : nodes) state.counters[nd.name + "_idle_MiB"] = bench::statusKiB(nd.proc->pid(), "VmRSS:") / 1024;
  state.counters["load1_max"] = load;
  for (auto& nd : nodes) {
    nd.proc->signal(SIGTERM);
    nd.proc->waitExit(std::chrono::seconds(30));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SabrelFramesPerSecondVsBareLoop)
    ->ArgsProduct({{1, 3}, {8, 1}, {480}})
    ->ArgNames({"cascades", "clips", "height"})
    ->Iterations(3)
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
  if (argc == 6 && std::string(argv[1]) == "--bare-peak-picture")
    return barePictureMain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
