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
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  fdOut = fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (std::getenv("PELLAM_BENCH_DEBUG")) fmt::print(stderr, "viewer: connect failed: errno {}\n", errno);
    v.failed = true;
    return;
  }
  ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const std::string req = "GET /stream/bench--cam/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (SSL_connect(ssl) != 1 || SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) {
    if (std::getenv("PELLAM_BENCH_DEBUG"))
      fmt::print(stderr, "viewer: TLS failed: {} errno {}\n", ERR_error_string(ERR_get_error(), nullptr), errno);
    v.failed = true;
    SSL_free(ssl);
    return;
  }
  std::string buf;
  bool headDone = false;
  char chunk[65536];
  while (!done.load()) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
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
  SSL_free(ssl);
}

void BM_ViewersOfOneCamera(benchmark::State& state) {
  BenchServer& f = fixture();
  const int n = static_cast<int>(state.range(0));
  const auto warmup = std::chrono::seconds(2), measure = std::chrono::seconds(4);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  double minRate = 0, meanRate = 0, failed = 0, starved = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<Viewer> viewers(static_cast<std::size_t>(n));
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] { view(ctx, f.port, done, viewers[static_cast<std::size_t>(i)], fds[static_cast<std::size_t>(i)]); });
    std::this_thread::sleep_until(t0 + warmup + measure);
    done.store(true);
    for (int fd : fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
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
  SSL_CTX_free(ctx);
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
