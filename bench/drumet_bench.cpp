// Throughput of the real motion node: clips of 50 frames of 640x480x3 bytes sent to a drumet
// child process, forwarded to a counting receiver in this process; with and without a
// passphrase (600000-iteration derivations on every hop). Then what a clip costs the node
// next to the same operations in a bare loop, and on every core next to one core; and what it
// costs at a camera's pace and back to back next to a relay process of the same bytes, with
// the node of ULMAR_OLD_DRUMET (a path) beside it when that is set.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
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

#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include "bench/node_cost.h"
#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/tcp.h"
#include "tests/support/clips.h"
#include "tests/support/child.h"

namespace {

using namespace ulmar;
using namespace ulmar::testing;
using namespace ulmar::bench;

constexpr int kFrames = 50;
constexpr int kW = 640, kH = 480, kC = 3;
const std::string kToken = "bench-token";
const std::string kPass = "bench passphrase";

// A moving bar over noise, so every pair changes more than one per cent of its pixels.
Clip movingClip() { return movingBarClip({kW, kH, kC, kFrames}, "bench", 12345); }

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

// Started as a relay (ULMAR_DRUMET_RELAY=<listen port>:<downstream address>), this program reads
// each connection's bytes whole and writes them on, in one buffer made once: the floor of what
// a node that takes in and forwards a clip spends.
[[noreturn]] void relay(const std::string& how) {
  const auto colon = how.find(':');
  auto ln = TcpListener::listen("127.0.0.1:" + how.substr(0, colon));
  if (!ln) std::_Exit(1);
  const std::string downstream = how.substr(colon + 1);
  std::vector<std::uint8_t> buf(96u << 20);
  std::fprintf(stderr, "Listening on %s\n", (*ln)->addr().c_str());
  for (;;) {
    auto c = (*ln)->accept();
    if (!c) continue;
    std::size_t n = 0;
    for (;;) {
      auto r = (*c)->read({buf.data() + n, buf.size() - n});
      if (!r || *r == 0) break;
      n += *r;
    }
    (*c)->close();
    auto d = dialTcp(downstream, std::chrono::seconds(10));
    if (!d) continue;
    (void)(*d)->write({buf.data(), n});
    (*d)->close();
  }
}

const bool relayStarted = [] {
  if (const char* how = std::getenv("ULMAR_DRUMET_RELAY")) relay(how);
  return false;
}();

// The bytes of one clip as a sender writes them: token line, length prefix, encoded clip.
std::vector<std::uint8_t> wireBytes(const Clip& clip) {
  std::vector<std::uint8_t> out(kToken.begin(), kToken.end());
  out.push_back('\n');
  VectorWriter w(out);
  if (!writeWireClip(w, clip)) std::abort();
  return out;
}

bool sendBytes(const std::string& addr, const std::vector<std::uint8_t>& bytes) {
  auto c = dialTcp(addr, std::chrono::seconds(10));
  if (!c || !(*c)->write(bytes)) return false;
  (*c)->close();
  return true;
}

// CPU time and minor faults per clip of the node (new, and old when ULMAR_OLD_DRUMET names
// one) and of a relay, each its own process with its own downstream, fed the same bytes in
// turn: at two clips a second (twenty cameras of 10 s clips), or back to back (the next clip
// once the last is taken in). Then each one's resident size over its start, 30 s or more after
// its last clip.
void BM_DrumetPaceVsRelay(benchmark::State& state) {
  const auto interval = std::chrono::milliseconds(state.range(0));
  const int clips = static_cast<int>(state.range(1));
  constexpr int warm = 2;
  SetAuthToken(kToken);
  const std::vector<std::uint8_t> bytes = wireBytes(movingClip());
  struct Node {
    std::string name;
    std::unique_ptr<CountingSink> sink;
    std::unique_ptr<Child> proc;
    std::string addr;
    double startKiB = 0;
    Cost cost;
  };
  std::vector<std::pair<std::string, std::string>> programs = {{"new", program("drumet/drumet")}};
  if (const char* old = std::getenv("ULMAR_OLD_DRUMET"); old && *old) programs.emplace_back("old", old);
  programs.emplace_back("relay", "/proc/self/exe");
  for (auto _ : state) {
    std::vector<Node> nodes;
    for (const auto& [name, path] : programs) {
      Node nd;
      nd.name = name;
      nd.sink = std::make_unique<CountingSink>();
      const int port = freePort();
      nd.addr = loopback(port);
      std::vector<std::string> env = {"ULMAR_AUTH_TOKEN=" + kToken};
      std::vector<std::string> args = {path};
      if (name == "relay") {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        args = {std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)};
        env.push_back("ULMAR_DRUMET_RELAY=" + std::to_string(port) + ":" + nd.sink->addr());
      } else {
        args.insert(args.end(), {"-listen=" + nd.addr, "-sabrel=" + nd.sink->addr()});
      }
      nd.proc = std::make_unique<Child>(args, env);
      if (!nd.proc->waitErr("Listening on", 1, std::chrono::seconds(30))) {
        state.SkipWithError((name + " did not start").c_str());
        return;
      }
      nd.startKiB = statusKiB(nd.proc->pid(), "VmRSS:");
      nodes.push_back(std::move(nd));
    }
    for (auto& nd : nodes) {
      for (int i = 0; i < warm; ++i) (void)sendBytes(nd.addr, bytes);
      if (!waitCount(*nd.sink, warm)) state.SkipWithError("warm clips did not arrive");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One after another, so that none of them slows another.
    for (auto& nd : nodes) {
      const Cost before = processCost(nd.proc->pid());
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < clips; ++i) {
        std::this_thread::sleep_until(t0 + i * interval);
        (void)sendBytes(nd.addr, bytes);
      }
      if (!waitCount(*nd.sink, warm + clips)) state.SkipWithError((nd.name + ": clips did not arrive").c_str());
      nd.cost = processCost(nd.proc->pid()) - before;
    }
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double relayCpu = std::max(1e-9, nodes.back().cost.user + nodes.back().cost.sys);
    for (auto& nd : nodes) {
      const double cpu = nd.cost.user + nd.cost.sys;
      state.counters[nd.name + "_cpu_ms_per_clip"] = cpu * 1000 / clips;
      state.counters[nd.name + "_faults_per_clip"] = nd.cost.faults / clips;
      state.counters[nd.name + "_over_relay"] = cpu / relayCpu;
      state.counters[nd.name + "_MiB_over_start_30s_after"] =
          (statusKiB(nd.proc->pid(), "VmRSS:") - nd.startKiB) / 1024;
      nd.proc->signal(SIGTERM);
      nd.proc->waitExit(std::chrono::seconds(30));
    }
  }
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
BENCHMARK(BM_DrumetPaceVsRelay)->Args({500, 30})->Args({0, 20})->ArgNames({"interval_ms", "clips"})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DrumetAllCoresVsOneCore)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation)->Unit(benchmark::kMillisecond)->Iterations(4);
