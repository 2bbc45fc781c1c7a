// What clients that stop reading cost the real pellam program: viewers of the stream with
// plain heads or heads of about 1000 KiB, and clients of /health with such heads, beside
// viewers that read at full rate.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include <benchmark/benchmark.h>

#include "bench/pellam_viewers_load.h"

using namespace ulmar;
using namespace ulmar::bench::viewers;

namespace {

// How the silent clients of one run ask.
struct Silence {
  std::string target = "/stream/" + cameraKey;
  std::string extra;                    // header lines
  std::chrono::milliseconds apart{150};  // between two clients
  std::chrono::seconds settle{3};        // after the last, before the node's size is read
};

// What clients that stop reading cost: a 1280x720 camera whose frame is replaced every 100 ms,
// 20 viewers that read at full rate, and then count clients (a 4 KiB receive buffer each) that
// connect how.apart from each other and never read. The node's resident size before the silent
// clients and how.settle after the last one, per client and in parts of the camera's size, and
// the rate of the readers meanwhile. With PELLAM_BENCH_REFERENCE naming another pellam
// executable (an older build), the same run measures it first, its figures as ref_*.
void silentClients(benchmark::State& state, int count, const Silence& how) {
  constexpr int readers = 20;
  const std::vector<std::uint8_t> pixels = cameraPixels(state);
  if (pixels.empty()) return;
  const double partBytes = static_cast<double>(partOf(cachedFrame(pixels)).size());
  testing::TlsClientContext client;
  SSL_CTX* ctx = client.get();
  struct Figures {
    double before = 0, after = 0, readerLow = 0, readerMean = 0, failed = 0;
  };
  const auto measure = [&](const std::string& program, Figures& out) {
    Node pellam;
    if (!pellam.start(pixels, program)) return false;
    const pid_t pid = pellam.child->pid();
    std::atomic<bool> done{false};
    std::thread sender([&] { sendFrames(pellam.tcpAddr, pixels, 100ms, done); });
    Held h;
    std::thread reading([&] {
      const auto span = 4s + how.apart * count + how.settle + 1s;
      h = holdViewers(ctx, pellam.httpsPort, readers, [] { return 0.0; },
                      std::chrono::duration_cast<std::chrono::seconds>(span) + 1s);
    });
    std::this_thread::sleep_for(4s);
    out.before = bench::statusKiB(pid, "VmRSS:");
    std::vector<std::unique_ptr<testing::TlsViewer>> stalled;
    for (int i = 0; i < count; ++i) {
      stalled.push_back(stallViewer(ctx, pellam.httpsPort, how.target, how.extra));
      out.failed += !stalled.back()->ok();
      std::this_thread::sleep_for(how.apart);
    }
    std::this_thread::sleep_for(how.settle);
    out.after = bench::statusKiB(pid, "VmRSS:");
    reading.join();
    out.readerLow = h.lowRate;
    out.readerMean = h.due > 0 ? h.parts / h.due * 10 : 0;
    out.failed += h.failed;
    done.store(true);
    sender.join();
    return true;
  };
  const auto report = [&](const std::string& prefix, const Figures& f) {
    const double each = (f.after - f.before) * 1024 / count;
    state.counters[prefix + "rss_before_MiB"] = f.before / 1024;
    state.counters[prefix + "rss_after_MiB"] = f.after / 1024;
    state.counters[prefix + "KiB_per_stalled"] = each / 1024;
    state.counters[prefix + "parts_per_stalled"] = each / partBytes;
    state.counters[prefix + "reader_p5_parts_per_s"] = f.readerLow;
    state.counters[prefix + "reader_mean_parts_per_s"] = f.readerMean;
    state.counters[prefix + "failed"] = f.failed;
  };
  againstReference<Figures>(state, measure, report);
  state.counters["part_bytes"] = partBytes;
}

// Viewers of the stream that stop reading, their heads plain.
void BM_StalledViewers(benchmark::State& state) { silentClients(state, static_cast<int>(state.range(0)), {}); }
BENCHMARK(BM_StalledViewers)->Arg(100)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same viewers with heads of about 1000 KiB each.
void BM_StalledViewersBigHeads(benchmark::State& state) {
  Silence how;
  how.extra = testing::paddingLines();
  silentClients(state, static_cast<int>(state.range(0)), how);
}
BENCHMARK(BM_StalledViewersBigHeads)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Clients of /health with heads of about 1000 KiB that never read the answer. They come close
// together and are counted 4 s after the last, well inside the 10 s for which the node keeps
// a connection that sends no further request.
void BM_SilentHealthBigHeads(benchmark::State& state) {
  Silence how;
  how.target = "/health";
  how.extra = testing::paddingLines();
  how.apart = 10ms;
  how.settle = 4s;
  silentClients(state, static_cast<int>(state.range(0)), how);
}
BENCHMARK(BM_SilentHealthBigHeads)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
