// Throughput of the real motion node: clips of 50 frames of 640x480x3 bytes sent to a drumet
// child process, forwarded to a counting receiver in this process; with and without a
// passphrase (600000-iteration derivations on every hop). Then what a clip costs the node
// next to the same operations in a bare loop, and on every core next to one core.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/node_cost.h"
#include "frame/encrypt.h"
#include "frame/motion.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/tcp.h"
#include "tests/tools/child.h"

namespace {

using namespace ulmar;
using namespace ulmar::testing;
using namespace ulmar::bench;

constexpr int kFrames = 50;
constexpr int kW = 640, kH = 480, kC = 3;
const std::string kToken = "bench-token";
const std::string kPass = "bench passphrase";

// A moving bar over noise, so every pair changes more than one per cent of its pixels.
Clip movingClip() {
  Clip c;
  c.Width = kW;
  c.Height = kH;
  c.Channels = kC;
  c.Types = 16;
  c.SourceData = "bench";
  std::uint32_t seed = 12345;
  std::vector<std::uint8_t> base(static_cast<std::size_t>(kW) * kH * kC);
  for (auto& b : base) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> px = base;
    for (int y = 0; y < kH; ++y)
      for (int x = i * 8; x < i * 8 + 40 && x < kW; ++x)
        for (int k = 0; k < kC; ++k) px[(static_cast<std::size_t>(y) * kW + x) * kC + k] = 255;
    c.PixelMats.push_back(Bytes(std::move(px)));
    c.Guids.push_back(Bytes(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))));
    c.Timestamps.push_back(static_cast<std::uint64_t>(i));
  }
  return c;
}

void BM_DrumetThroughput(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const int clips = static_cast<int>(state.range(1));
  constexpr int kSenders = 4;
  SetAuthToken(kToken);
  CountingSink sink;
  const std::string addr = loopback(freePort());
  std::vector<std::string> args = {program("drumet/drumet"), "-listen=" + addr, "-sabrel=" + sink.addr()};
  if (encrypted) args.push_back("-passphrase=" + kPass);
  Child node(args, {"ULMAR_AUTH_TOKEN=" + kToken});
  if (!node.waitErr("Listening on " + addr, 1, std::chrono::seconds(30))) {
    state.SkipWithError("drumet did not start (is drumet/drumet built?)");
    return;
  }
  const Clip plain = movingClip();
  const Cost cost0 = processCost(node.pid());

  for (auto _ : state) {
    const int before = sink.count();
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&] {
        while (next.fetch_add(1) < clips) {
          Clip c = plain;
          // Each clip gets its own salt, so the node derives a key pair for every clip.
          if (encrypted && !Encrypt(c, kPass)) return;
          (void)SendClipRetry(c, addr, 6);
        }
      });
    }
    for (auto& t : senders) t.join();
    while (sink.count() < before + clips) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.counters["clips_per_s"] =
      benchmark::Counter(static_cast<double>(clips) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const Cost cost = processCost(node.pid()) - cost0;
  state.counters["node_cpu_s_per_clip"] =
      (cost.user + cost.sys) / (static_cast<double>(clips) * static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * clips * kFrames * kW * kH * kC);
  node.signal(SIGTERM);
  node.waitExit(std::chrono::seconds(30));
}

// CPU time and page faults per clip of the real node next to the bare loop, one run.
void BM_DrumetNodeVsBareLoop(benchmark::State& state) {
  nodeVsBareLoop(state, program("drumet/drumet"), {}, "sabrel", movingClip(), 4, 20, [](Clip& c) {
    bareMotion(c, 30);
    if (GetHighestMotion(c) <= 0) std::abort();
  });
}

// CPU and wall time per clip of the real node free to use every core, next to the same node
// pinned to one core, round after round in one run. Clips go one at a time, so the other cores
// stay idle: a pool that spins on idle cores shows only then.
void BM_DrumetAllCoresVsOneCore(benchmark::State& state) {
  SetAuthToken(kToken);
  const Clip clip = movingClip();
  constexpr int warm = 2, clips = 10;
  double cpu[2] = {}, wall[2] = {};
  for (auto _ : state) {
    for (int pinned = 0; pinned < 2; ++pinned) {
      CountingSink sink;
      const std::string addr = loopback(freePort());
      std::vector<std::string> args = {program("drumet/drumet"), "-listen=" + addr, "-sabrel=" + sink.addr()};
      if (pinned) args.insert(args.begin(), {"/usr/bin/taskset", "-c", "0"});
      Child node(args, {"ULMAR_AUTH_TOKEN=" + kToken});
      if (!node.waitErr("Listening on " + addr, 1, std::chrono::seconds(30))) {
        state.SkipWithError("drumet did not start (is drumet/drumet built, taskset there?)");
        return;
      }
      sendClips(clip, addr, warm);
      if (!waitCount(sink, warm)) state.SkipWithError("warm clips did not arrive");
      const Cost before = processCost(node.pid());
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; i <= clips; ++i) {
        sendClips(clip, addr, 1);
        if (!waitCount(sink, warm + i)) state.SkipWithError("a clip did not arrive");
      }
      wall[pinned] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const Cost spent = processCost(node.pid()) - before;
      cpu[pinned] += spent.user + spent.sys;
      node.signal(SIGTERM);
      node.waitExit(std::chrono::seconds(30));
    }
  }
  const double n = static_cast<double>(clips) * static_cast<double>(state.iterations());
  state.counters["all_cpu_ms_per_clip"] = cpu[0] * 1000 / n;
  state.counters["one_cpu_ms_per_clip"] = cpu[1] * 1000 / n;
  state.counters["cpu_all_over_one"] = cpu[0] / std::max(1e-9, cpu[1]);
  state.counters["all_wall_ms_per_clip"] = wall[0] * 1000 / n;
  state.counters["one_wall_ms_per_clip"] = wall[1] * 1000 / n;
  state.counters["wall_all_over_one"] = wall[0] / std::max(1e-9, wall[1]);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// One 600000-iteration derivation, the unit of the encrypted figure.
void BM_Derivation(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(16, 7);
  for (auto _ : state) benchmark::DoNotOptimize(detail::deriveKey(kPass, salt, 600000));
}

}  // namespace

BENCHMARK(BM_DrumetThroughput)->Args({0, 32})->Args({1, 16})->ArgNames({"passphrase", "clips"})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrumetNodeVsBareLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrumetAllCoresVsOneCore)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation)->Unit(benchmark::kMillisecond)->Iterations(4);
