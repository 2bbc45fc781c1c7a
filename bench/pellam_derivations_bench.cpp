// Key derivations beside viewers of the real pellam program: what records sent plain to a
// camera with a passphrase cost the viewers of another camera and the answers of /health.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include <benchmark/benchmark.h>

#include "bench/pellam_viewers_load.h"

using namespace ulmar;
using namespace ulmar::bench::viewers;

namespace {

// Seconds to the first byte of a /health answer on a fresh connection, or a negative value.
double healthFirstByte(SSL_CTX* ctx, int port) {
  const auto t0 = Clock::now();
  testing::TlsViewer v(ctx, port, {.timeout = 10s, .noDelay = true});
  char b[256];
  if (!v.open("/health") || v.readSome(b, sizeof b) <= 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Key derivations beside viewers: a second camera with a passphrase, and 8 connections a core
// that send it plain 64x48 records back to back, each one a 600000-iteration derivation that
// ends in "Decrypt error for ...". Meanwhile 20 viewers of the bench camera (1280x720, its frame
// replaced every 100 ms) read at full rate for 12 s, and /health is asked five times. The share
// of their parts that the viewers got, the slowest viewer's rate, the median and the largest
// /health time to first byte, and how many records were taken. PELLAM_BENCH_REFERENCE as above.
void BM_DerivationsBesideViewers(benchmark::State& state) {
  constexpr int readers = 20;
  const int senders = 8 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<std::uint8_t> pixels = cameraPixels(state);
  if (pixels.empty()) return;
  testing::TlsClientContext client;
  SSL_CTX* ctx = client.get();
  struct Figures {
    double delivered = 0, low = 0, healthMedianMs = 0, healthMaxMs = 0, records = 0, failed = 0;
  };
  const auto measure = [&](const std::string& program, Figures& out) {
    Node pellam;
    pellam.moreCameras = "  - user: locked\n    camera_id: cam\n    index: 1\n    passphrase: secret\n";
    if (!pellam.start(pixels, program)) return false;
    std::atomic<bool> done{false};
    std::thread sender([&] { sendFrames(pellam.tcpAddr, pixels, 100ms, done); });
    Clip locked;
    locked.SourceData = "locked--cam/1";
    locked.Width = 64;
    locked.Height = 48;
    locked.Channels = 3;
    locked.Types = 16;
    locked.PixelMats = {Bytes(std::vector<std::uint8_t>(64 * 48 * 3, 7))};
    locked.Timestamps = {1};
    std::vector<std::thread> keyed;
    for (int i = 0; i < senders; ++i)
      keyed.emplace_back([&] {
        // The node takes a record a derivation: a write may wait, but not past the run.
        while (!done.load()) {
          auto conn = dialTcp(pellam.tcpAddr, 5s);
          if (!conn) return;
          RecordEncoder enc(**conn);
          for (;;) {
            (void)(*conn)->setDeadline(Clock::now() + 1s);
            if (done.load() || !enc.encode(locked)) break;
          }
          (*conn)->close();
        }
      });
    std::this_thread::sleep_for(2s);
    std::vector<double> health;
    std::thread asking([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(2s);
        health.push_back(healthFirstByte(ctx, pellam.httpsPort));
      }
    });
    const Held h = holdViewers(ctx, pellam.httpsPort, readers, [] { return 0.0; }, 12s);
    asking.join();
    done.store(true);
    sender.join();
    for (auto& t : keyed) t.join();
    out.delivered = h.due > 0 ? h.parts / h.due : 0;
    out.low = h.lowRate;
    out.failed = h.failed + static_cast<double>(std::count_if(health.begin(), health.end(), [](double t) { return t < 0; }));
    std::sort(health.begin(), health.end());
    out.healthMedianMs = health[health.size() / 2] * 1e3;
    out.healthMaxMs = health.back() * 1e3;
    std::ifstream f(pellam.dir + "/pellam.log");
    for (std::string line; std::getline(f, line);) out.records += line.find(" Decrypt error for locked--cam/1: ") != std::string::npos;
    return true;
  };
  const auto report = [&](const std::string& prefix, const Figures& f) {
    state.counters[prefix + "viewers_delivered"] = f.delivered;
    state.counters[prefix + "viewer_p5_parts_per_s"] = f.low;
    state.counters[prefix + "health_median_ms"] = f.healthMedianMs;
    state.counters[prefix + "health_max_ms"] = f.healthMaxMs;
    state.counters[prefix + "keyed_records"] = f.records;
    state.counters[prefix + "failed"] = f.failed;
  };
  againstReference<Figures>(state, measure, report);
  state.counters["keyed_connections"] = senders;
}
BENCHMARK(BM_DerivationsBesideViewers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
