// Load test of the live view: N concurrent viewers of one 640x480 camera over real TLS on
// loopback. Reports each viewer's parts per second; the node keeps up while the slowest
// viewer still gets about 10 parts a second (no tick missed). Clients run in this process
// too, so they share the machine's cores with the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/camera_frame.h"
#include "bench/pellam_server.h"
#include "pellam/https.h"
#include "pellam/picture.h"
#include "pellam/state.h"
#include "tests/support/tls_viewer.h"

using namespace ulmar;
using namespace ulmar::pellam;
using ulmar::bench::cameraFrame;
using Clock = std::chrono::steady_clock;

namespace {

// One running server for the whole program.
BenchServer& fixture() {
  static BenchServer f([](Node& node) {
    node.cameraUsers["bench--cam/0"] = "bench";
    node.cacheTTL = std::chrono::hours(24);
    node.offlineJPEG = generateOfflineJPEG(offlineWidth, offlineHeight);
    node.cache.store("bench--cam/0", Bytes(cameraFrame(640, 480)), 640, 480, 3, 1);
  });
  return f;
}

// A viewer: reads the stream and notes the time of every whole part.
struct Viewer {
  std::vector<Clock::time_point> parts;
  bool failed = false;
};

void view(SSL_CTX* ctx, int port, const std::atomic<bool>& done, Viewer& v, int& fdOut) {
  ulmar::testing::TlsViewer c(ctx, port, {.timeout = std::chrono::seconds(0)});
  // The socket stays open until the run ends, so that the shutdown that ends the run reaches
  // this viewer and no other descriptor.
  struct Hold {
    const std::atomic<bool>& done;
    ~Hold() {
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } hold{done};
  fdOut = c.fd();
  if (!c.open("/stream/bench--cam/0")) {
    if (std::getenv("PELLAM_BENCH_DEBUG")) fmt::print(stderr, "viewer: {}\n", c.why());
    v.failed = true;
    return;
  }
  std::string buf;
  bool headDone = false;
  char chunk[65536];
  while (!done.load()) {
    const int n = c.readSome(chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      if (!headDone) {
        headDone = true;
        buf.erase(0, end + 4);
        continue;
      }
      const std::size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) {
        v.failed = true;
        break;
      }
      const std::size_t len = std::stoul(buf.substr(cl + 16));
      if (buf.size() < end + 4 + len + 2) break;
      buf.erase(0, end + 4 + len + 2);
      v.parts.push_back(Clock::now());
    }
  }
}

void BM_ViewersOfOneCamera(benchmark::State& state) {
  BenchServer& f = fixture();
  const int n = static_cast<int>(state.range(0));
  const auto warmup = std::chrono::seconds(2), measure = std::chrono::seconds(4);
  ulmar::testing::TlsClientContext ctx;
  double minRate = 0, meanRate = 0, failed = 0, starved = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<Viewer> viewers(static_cast<std::size_t>(n));
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] { view(ctx.get(), f.port, done, viewers[static_cast<std::size_t>(i)], fds[static_cast<std::size_t>(i)]); });
    std::this_thread::sleep_until(t0 + warmup + measure);
    done.store(true);
    for (int fd : fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    const auto from = t0 + warmup, to = from + measure;
    minRate = 1e9;
    double sum = 0;
    for (const auto& v : viewers) {
      const auto got = std::count_if(v.parts.begin(), v.parts.end(), [&](auto t) { return t >= from && t < to; });
      const double rate = static_cast<double>(got) / std::chrono::duration<double>(measure).count();
      minRate = std::min(minRate, v.failed ? 0.0 : rate);
      failed += v.failed;
      starved += !v.failed && got == 0;
      sum += rate;
    }
    meanRate = sum / n;
  }
  state.counters["viewers"] = n;
  state.counters["min_parts_per_s"] = minRate;
  state.counters["mean_parts_per_s"] = meanRate;
  state.counters["full_rate"] = minRate >= 9.5 ? 1 : 0;
  state.counters["parts_per_s_total"] = meanRate * n;
  state.counters["failed"] = failed;
  state.counters["starved"] = starved;
}
BENCHMARK(BM_ViewersOfOneCamera)
    ->Arg(10)->Arg(100)->Arg(200)->Arg(400)->Arg(600)->Arg(800)->Arg(1000)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
