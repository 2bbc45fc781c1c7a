// A clip alone to the classifier node, as a camera with motion now and then sends it: to a node
// that has been quiet for 10 s (its idle cascade copies gone by their clock) and right after
// another clip (in a row). The real node runs as a process of its own and is timed from the
// first byte sent to the last byte received by a downstream that only reads; beside it, in the
// same run, bare OpenCV with its own threads detecting the same frames one after another, the
// cores the node kept busy (its CPU time over the wall time) and the load average.
// ULMAR_OLD_SABREL names a build from before a change to run beside this tree's, round for
// round; with ULMAR_BENCH_TIMELINE set, each counted round prints what each node thread ran in
// every 25 ms of it, on standard error.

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
#include "platform/io.h"
#include "platform/log.h"
#include "tests/support/moving_picture.h"

namespace {

using namespace ulmar;
using namespace ulmar::sabrelbench;

constexpr int framesPerClip = 10;
constexpr auto quietSpell = std::chrono::seconds(10);

double load1() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

// Ten frames of 640x480 of the photograph, moved 8 pixels a frame.
Clip benchClip() {
  cv::Mat pic = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  if (pic.empty()) log::fatal("missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures");
  cv::resize(pic, pic, cv::Size(640, 480));
  Clip c = testing::movingPictureClip(pic, framesPerClip, 8);
  c.SourceData = "bench";
  return c;
}

std::vector<cv::Mat> matsOf(const Clip& c) {
  std::vector<cv::Mat> out;
  for (const auto& px : c.PixelMats)
    out.emplace_back(static_cast<int>(c.Height), static_cast<int>(c.Width), static_cast<int>(c.Types),
                     const_cast<std::uint8_t*>(px.data()));
  return out;
}

// Each thread's run time so far (seconds) and name, by thread id.
std::map<int, std::pair<std::string, double>> runTimes(pid_t pid) {
  std::map<int, std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm"), sched(t.path() / "schedstat");
    std::string name;
    double run = 0;
    if (!std::getline(comm, name) || !(sched >> run)) continue;
    out[std::atoi(t.path().filename().c_str())] = {name, run / 1e9};
  }
  return out;
}

// Samples every thread's run time each 25 ms while a round runs, and prints one row a thread
// that ran: a digit a slot, tenths of the slot it ran (':' for all of it).
class Timeline {
 public:
  static constexpr auto slot = std::chrono::milliseconds(25);
  Timeline(pid_t pid) : pid_(pid) {
    samples_.push_back(runTimes(pid_));
    t_ = std::jthread([this](std::stop_token st) {
      auto next = std::chrono::steady_clock::now() + slot;
      while (!st.stop_requested()) {
        std::this_thread::sleep_until(next);
        next += slot;
        auto s = runTimes(pid_);
        std::lock_guard lk(mu_);
        samples_.push_back(std::move(s));
      }
    });
  }
  void print(const std::string& who) {
    t_.request_stop();
    t_.join();
    std::fprintf(stderr, "  %s timeline, %zu slots of 25 ms:\n", who.c_str(), samples_.size() - 1);
    for (const auto& [tid, first] : samples_.back()) {
      std::string row;
      double was = samples_.front().count(tid) ? samples_.front().at(tid).second : 0, total = 0;
      for (std::size_t i = 1; i < samples_.size(); ++i) {
        const auto it = samples_[i].find(tid);
        const double now = it == samples_[i].end() ? was : it->second.second;
        const double frac = (now - was) / 0.025;
        total += now - was;
        was = now;
        row += frac < 0.05 ? '.' : frac >= 0.95 ? ':' : static_cast<char>('0' + static_cast<int>(frac * 10));
      }
      if (total >= 0.005) std::fprintf(stderr, "  %-15s %s\n", first.first.c_str(), row.c_str());
    }
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::vector<std::map<int, std::pair<std::string, double>>> samples_;
  std::jthread t_;
};

struct Round {
  double fps = 0, busy = 0;
};

// One clip sent as captured, from its first byte to its last downstream.
Round clipRound(const testing::Child& node, const std::vector<std::uint8_t>& bytes, const std::string& addr,
                ReadingSink& sink, const std::string& timelineOf = {}) {
  const int want = sink.count() + 1;
  std::unique_ptr<Timeline> tl;
  if (!timelineOf.empty()) tl = std::make_unique<Timeline>(node.pid());
  const bench::Cost before = bench::processCost(node.pid());
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto c = dialTcp(addr, std::chrono::seconds(10));
    if (!c) return {};
    (void)(*c)->write(bytes);
    (*c)->close();
  }
  if (!bench::waitCount(sink, want)) return {};
  const double wall = secondsSince(t0);
  const bench::Cost used = bench::processCost(node.pid()) - before;
  if (tl) tl->print(timelineOf);
  return {framesPerClip / wall, (used.user + used.sys) / wall};
}

// Arguments: cascades; quiet (1: each counted clip comes after 10 s without clips; 0: right
// after another clip).
void BM_SabrelClipAlone(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool quiet = state.range(1) != 0;
  const Clip clip = benchClip();
  const std::filesystem::path dir = cascadeFolder(n, "sabrel-alone");
  const std::string token = "bench-token";
  const auto bytes = capturedBytes(clip, token);
  ReadingSink sink;
  std::vector<BenchNode> nodes = startNodes(state, dir, sink.addr(), token);
  if (nodes.empty()) {
    std::filesystem::remove_all(dir);
    return;
  }
  // Each node's first clip: a node just started, not one quiet for a while.
  for (auto& nd : nodes) (void)clipRound(*nd.proc, bytes, nd.addr, sink);
  auto cascades = bareCascades(n);
  const auto mats = matsOf(clip);
  (void)bareFps(cascades, mats);
  const bool timeline = std::getenv("ULMAR_BENCH_TIMELINE") != nullptr;

  double bare = 0, loadMax = 0;
  for (auto _ : state) {
    bare += bareFps(cascades, mats);
    if (quiet) std::this_thread::sleep_for(quietSpell);
    for (auto& nd : nodes) {
      if (!quiet) (void)clipRound(*nd.proc, bytes, nd.addr, sink);
      const Round r = clipRound(*nd.proc, bytes, nd.addr, sink, timeline ? nd.name : std::string());
      if (r.fps == 0) state.SkipWithError("the clip did not arrive");
      nd.fps += r.fps;
      nd.busy += r.busy;
    }
    loadMax = std::max(loadMax, load1());
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["bare_fps"] = bare / rounds;
  for (auto& nd : nodes) {
    state.counters[nd.name + "_fps"] = nd.fps / rounds;
    state.counters[nd.name + "_over_bare"] = nd.fps / bare;
    state.counters[nd.name + "_busy"] = nd.busy / rounds;
  }
  state.counters["load1_max"] = loadMax;
  for (auto& nd : nodes) {
    nd.proc->signal(SIGTERM);
    nd.proc->waitExit(std::chrono::seconds(30));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SabrelClipAlone)
    ->ArgsProduct({{1, 3}, {1, 0}})
    ->ArgNames({"cascades", "quiet"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
