// What a viewer costs the real pellam program, next to a bare push of the very same bytes
// measured in the same run: 1, 100 and 1000 viewers of one 1280x720 camera (the test picture
// tiled, a JPEG of about 105 KB) over TLS on loopback, held for 10 s. The viewers live in this
// process, read with epoll on 6 threads, and only count the parts; their own CPU is reported
// apart, and so is the load average the run saw. Then the node's memory after a burst.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include "bench/camera_frame.h"
#include <benchmark/benchmark.h>

#include "bench/pellam_viewers_load.h"

using namespace ulmar;
using namespace ulmar::bench::viewers;

namespace {

void BM_ViewerCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> pixels = cameraPixels(state);
  if (pixels.empty()) return;
  const pellam::CachedFrame frame = cachedFrame(pixels);
  const Bytes partBytes = partOf(frame);
  const std::string part(reinterpret_cast<const char*>(partBytes.data()), partBytes.size());
  testing::TlsClientContext client;
  SSL_CTX* ctx = client.get();
  std::size_t jpegBytes = 0;
  double encode = 0, load = 0;
  Held node{}, bare{};
  const auto add = [](Held& sum, const Held& h) {
    sum.parts += h.parts;
    sum.due += h.due;
    sum.serverCPU += h.serverCPU;
    sum.clientCPU += h.clientCPU;
    sum.connect = std::max(sum.connect, h.connect);
    sum.firstParts = h.firstParts < 0 || sum.firstParts < 0 ? -1 : std::max(sum.firstParts, h.firstParts);
    sum.lowRate = sum.lowRate == 0 ? h.lowRate : std::min(sum.lowRate, h.lowRate);
    sum.failed += h.failed;
  };
  for (auto _ : state) {
    encode += encodeSeconds(frame, jpegBytes);
    {
      Node pellam;
      if (!pellam.start(pixels)) {
        state.SkipWithError("pellam did not start (is it built?)");
        break;
      }
      const pid_t pid = pellam.child->pid();
      add(node, holdViewers(ctx, pellam.httpsPort, n, [pid] { return processCPU(pid); }));
      {
        bench::BarePush push(pellam.dir + "/cert.pem", pellam.dir + "/key.pem",
                             std::string(pellam::streamResponseHead), part);
        pellam.child.reset();
        add(bare, holdViewers(ctx, push.port(), n, [&push] { return push.cpuSeconds(); }));
      }
    }
    load = std::max(load, loadAverage());
    encode += encodeSeconds(frame, jpegBytes);
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto perPart = [](double s, double parts) { return parts > 0 ? s * 1000 / parts : 0; };
  const double nodeMs = perPart(node.serverCPU, node.parts), bareMs = perPart(bare.serverCPU, bare.parts);
  state.counters["viewers"] = n;
  state.counters["part_bytes"] = static_cast<double>(part.size());
  state.counters["encode_ms"] = encode / (2 * iterations) * 1000;
  state.counters["node_delivered"] = node.due > 0 ? node.parts / node.due : 0;
  state.counters["bare_delivered"] = bare.due > 0 ? bare.parts / bare.due : 0;
  state.counters["node_ms_per_part"] = nodeMs;
  state.counters["bare_ms_per_part"] = bareMs;
  state.counters["node_over_bare"] = bareMs > 0 ? nodeMs / bareMs : 0;
  state.counters["node_connect_s"] = node.connect;
  state.counters["bare_connect_s"] = bare.connect;
  state.counters["node_first_parts_s"] = node.firstParts;
  state.counters["bare_first_parts_s"] = bare.firstParts;
  state.counters["node_client_ms_per_part"] = perPart(node.clientCPU, node.parts);
  state.counters["bare_client_ms_per_part"] = perPart(bare.clientCPU, bare.parts);
  state.counters["node_cores"] = node.serverCPU / (iterations * 8);
  state.counters["bare_cores"] = bare.serverCPU / (iterations * 8);
  state.counters["node_p5_viewer_parts_per_s"] = node.lowRate;
  state.counters["failed"] = node.failed + bare.failed;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_ViewerCost)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


// Memory after a burst: three senders of one camera at once (1280x720, 640x480 and 1920x1080
// frames, a record every 20 ms each) and 40 viewers for 15 s; then nothing. The node's resident
// size before, at its peak, and 10 s after the janitor evicted the last frame (VmRSS, VmHWM).
void BM_MemoryAfterBurst(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = cameraPixels(state);
  if (pixels.empty()) return;
  testing::TlsClientContext client;
  SSL_CTX* ctx = client.get();
  double before = 0, peak = 0, after = 0, load = 0, evictedAfter = 0;
  for (auto _ : state) {
    Node pellam;
    pellam.cacheTTL = "2s";
    if (!pellam.start(pixels)) {
      state.SkipWithError("pellam did not start (is it built?)");
      break;
    }
    const pid_t pid = pellam.child->pid();
    std::this_thread::sleep_for(1s);
    before = bench::statusKiB(pid, "VmRSS:");
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{1920, 1080}})
      senders.emplace_back([&, w, h] {
        auto conn = dialTcp(pellam.tcpAddr, 5s);
        if (!conn) return;
        Clip clip;
        clip.SourceData = cameraKey;
        clip.Width = static_cast<std::uint64_t>(w);
        clip.Height = static_cast<std::uint64_t>(h);
        clip.Channels = 3;
        clip.Types = 16;
        clip.PixelMats = {Bytes(bench::cameraFrame(w, h))};
        clip.Timestamps = {1};
        RecordEncoder enc(**conn);
        auto next = Clock::now();
        while (!done.load()) {
          if (!enc.encode(clip)) break;
          next += 20ms;
          std::this_thread::sleep_until(next);
        }
        (*conn)->close();
      });
    std::thread viewing([&] {
      // 40 viewers for the burst, read on 6 threads; they leave with it.
      (void)holdViewers(ctx, pellam.httpsPort, 40, [] { return 0.0; }, 15s);
    });
    viewing.join();
    done.store(true);
    for (auto& t : senders) t.join();
    const auto quiet = Clock::now();
    peak = bench::statusKiB(pid, "VmHWM:");
    // The janitor logs each eviction; the last frame goes within its period plus the lifetime.
    while (Clock::now() < quiet + 30s) {
      if (testing::fileText(pellam.dir + "/pellam.log").find("Cache evicted: ") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    evictedAfter = std::chrono::duration<double>(Clock::now() - quiet).count();
    std::this_thread::sleep_for(10s);
    after = bench::statusKiB(pid, "VmRSS:");
    load = loadAverage();
  }
  state.counters["rss_before_MiB"] = before / 1024;
  state.counters["rss_peak_MiB"] = peak / 1024;
  state.counters["rss_10s_after_eviction_MiB"] = after / 1024;
  state.counters["over_start_MiB"] = (after - before) / 1024;
  state.counters["evicted_after_s"] = evictedAfter;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_MemoryAfterBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
