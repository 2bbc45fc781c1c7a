#pragma once
// The real pellam program under viewers, for the benchmarks of what viewers cost it: the
// program on ports of its own with one 1280x720 camera (the test picture tiled), viewers over
// TLS on loopback that only count whole parts, read with epoll on 6 threads, and the figures
// the runs share.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bare_push.h"
#include "bench/node_cost.h"
#include "encoding/encoder.h"
#include "pellam/cache.h"
#include "pellam/picture.h"
#include "pellam/stream_part.h"
#include "platform/tcp.h"
#include "tests/support/certificate.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/tls_viewer.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ulmar::bench::viewers {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int frameWidth = 1280, frameHeight = 720;
inline const std::string cameraKey = "bench--cam/0";

// CPU time of every thread of a process, in seconds, from the scheduler's own counts.
inline double processCPU(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  double sum = 0;
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) sum += ns / 1e9;
  }
  return sum;
}

inline double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One frame of the camera as its sender's record.
inline Clip cameraClip(const std::vector<std::uint8_t>& pixels) {
  Clip clip;
  clip.SourceData = cameraKey;
  clip.Width = frameWidth;
  clip.Height = frameHeight;
  clip.Channels = 3;
  clip.Types = 16;
  clip.PixelMats = {Bytes(std::vector<std::uint8_t>(pixels))};
  clip.Timestamps = {1};
  return clip;
}

// The node's one conversion and encoding of the frame, on this thread: the fastest of a few.
inline double encodeSeconds(const pellam::CachedFrame& f, std::size_t& jpegBytes) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double t0 = threadCPU();
    auto img = pellam::frameToImage(f);
    auto jpeg = pellam::encodeJPEG(*img);
    best = std::min(best, threadCPU() - t0);
    jpegBytes = jpeg->size();
  }
  return best;
}

// One viewer's connection: counts whole parts as their bytes go by, keeping none of them.
struct Viewer {
  std::optional<testing::TlsViewer> conn;
  bool headDone = false;
  std::string head;         // bytes of the response or part head seen so far
  std::size_t skip = 0;     // JPEG bytes and CR LF of the current part still to come
  std::atomic<int> parts{0};
  bool failed = false;

  void take(const char* p, std::size_t n) {
    while (n > 0) {
      if (skip > 0) {
        const std::size_t k = std::min(skip, n);
        skip -= k;
        p += k;
        n -= k;
        if (skip == 0) parts.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      head.push_back(*p++);
      --n;
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) continue;
      if (!headDone) {
        headDone = true;
      } else {
        const std::size_t at = head.find("Content-Length: ");
        if (at == std::string::npos) {
          failed = true;
          return;
        }
        skip = std::stoul(head.substr(at + 16)) + 2;
      }
      head.clear();
    }
  }
};

inline std::unique_ptr<Viewer> connectViewer(SSL_CTX* ctx, int port) {
  auto v = std::make_unique<Viewer>();
  auto& c = v->conn.emplace(ctx, port, testing::TlsViewerOptions{.nonBlocking = true});
  if (!c.open("/stream/" + cameraKey)) {
    if (std::getenv("PELLAM_BENCH_DEBUG")) fmt::print(stderr, "viewer: {}\n", c.why());
    v->failed = true;
  }
  return v;
}

// Reads every readable viewer added to epoll set ep until done.
inline void readViewers(int ep, const std::atomic<bool>& done, std::atomic<pid_t>& tid) {
  tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  std::vector<char> buf(256 * 1024);
  epoll_event events[64];
  while (!done.load()) {
    const int n = ::epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      auto* v = static_cast<Viewer*>(events[i].data.ptr);
      for (;;) {
        const int got = v->conn->readSome( buf.data(), static_cast<int>(buf.size()));
        if (got > 0) {
          v->take(buf.data(), static_cast<std::size_t>(got));
          continue;
        }
        if (const int e = SSL_get_error(v->conn->ssl(), got); e != SSL_ERROR_WANT_READ) {
          if (std::getenv("PELLAM_BENCH_DEBUG"))
            fmt::print(stderr, "viewer: read failed: ssl error {}, errno {}, {}\n", e, errno,
                       ERR_error_string(ERR_peek_error(), nullptr));
          v->failed = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, v->conn->fd(), nullptr);
        }
        break;
      }
    }
  }
}

struct Node {
  std::string dir;
  std::string cacheTTL = "1h";
  // More entries of the cameras list, after the bench camera's.
  std::string moreCameras;
  std::unique_ptr<testing::Child> child;
  int httpsPort = 0;
  std::string tcpAddr;

  Node() {
    dir = testing::makeTempDir("pellam-cost").string();
    if (!testing::makeCertificate(dir, 1)) std::abort();
  }
  ~Node() {
    child.reset();
    std::filesystem::remove_all(dir);
  }

  // Starts the program and caches one frame of pixels; false when it does not come up.
  bool start(const std::vector<std::uint8_t>& pixels, std::string program = {}) {
    const char* other = std::getenv("PELLAM_BENCH_PROGRAM");
    if (program.empty()) program = other ? other : std::string(ULMAR_SOURCE_DIR) + "/pellam/pellam";
    const int tcpPort = testing::freePort();
    httpsPort = testing::freePort();
    std::ofstream(dir + "/config.yaml") << fmt::format(
        "cameras:\n  - user: bench\n    camera_id: cam\n    index: 0\n{}"
        "backend:\n  listen_tcp: 127.0.0.1:{}\n  listen_https: 127.0.0.1:{}\n"
        "  cert_file: {}/cert.pem\n  key_file: {}/key.pem\n  cache_ttl: {}\n  log_file: {}/pellam.log\n",
        moreCameras, tcpPort, httpsPort, dir, dir, cacheTTL, dir);
    tcpAddr = testing::loopback(tcpPort);
    child = std::make_unique<testing::Child>(std::vector<std::string>{program, "-config=" + dir + "/config.yaml"});
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto conn = dialTcp(testing::loopback(tcpPort), 2s);
      if (!conn) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const Clip clip = cameraClip(pixels);
      RecordEncoder enc(**conn);
      if (!enc.encode(clip)) return false;
      (*conn)->close();
      // The two listeners open in either order: viewers come once both are there.
      while (Clock::now() < deadline) {
        if (auto https = dialTcp(testing::loopback(httpsPort), 2s)) {
          (*https)->close();
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }
    return false;
  }
};


// The camera's frame: the test picture tiled to its size (a JPEG of a real camera's size),
// blue-green-red; empty when the picture is missing.
inline std::vector<std::uint8_t> cameraPixels() {
  const cv::Mat src = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  if (src.empty()) return {};
  cv::Mat tiled;
  cv::repeat(src, (frameHeight + src.rows - 1) / src.rows, (frameWidth + src.cols - 1) / src.cols, tiled);
  const cv::Mat scaled = tiled(cv::Rect(0, 0, frameWidth, frameHeight)).clone();
  std::vector<std::uint8_t> out(scaled.total() * scaled.elemSize());
  std::memcpy(out.data(), scaled.data, out.size());
  return out;
}

// The camera's frame for a run; empty, and the run skipped, when the test picture is missing.
inline std::vector<std::uint8_t> cameraPixels(benchmark::State& state) {
  std::vector<std::uint8_t> pixels = cameraPixels();
  if (pixels.empty()) state.SkipWithError("no test picture: run scripts/fetch-fixtures");
  return pixels;
}

// The camera's frame as the cache holds it.
inline pellam::CachedFrame cachedFrame(const std::vector<std::uint8_t>& pixels) {
  pellam::CachedFrame frame;
  frame.PixelBytes = Bytes(std::vector<std::uint8_t>(pixels));
  frame.Width = frameWidth;
  frame.Height = frameHeight;
  frame.Channels = 3;
  return frame;
}

// The very bytes pellam sends for frame.
inline Bytes partOf(const pellam::CachedFrame& frame) {
  return pellam::streamPart(*pellam::encodeJPEG(*pellam::frameToImage(frame)));
}

inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// What n viewers got from one server while they were held.
struct Held {
  double parts = 0;        // whole parts in the measured span, all viewers
  double due = 0;          // parts the measured span owes them: one every 100 ms each
  double serverCPU = 0;    // seconds, measured span
  double clientCPU = 0;    // seconds of the reading threads, measured span
  double connect = 0;      // seconds until every viewer's handshake and request were done
  double firstParts = 0;   // seconds until every viewer had its first part
  double lowRate = 0;      // parts per second of the viewer at the 5th percentile
  int failed = 0;
};

// Connects n viewers to port, holds them for held (all but the first 2 s measured), and counts.
inline Held holdViewers(SSL_CTX* ctx, int port, int n, const std::function<double()>& serverCPU,
                 std::chrono::seconds held = 10s) {
  constexpr int readerThreads = 6, dialerThreads = 8;
  const auto warmup = 2s;
  Held h;
  std::atomic<bool> done{false};
  const int k = std::min(n, readerThreads);
  std::vector<int> sets;
  std::vector<std::atomic<pid_t>> tids(static_cast<std::size_t>(k));
  std::vector<std::thread> readers;
  // Readers first, so that no viewer's parts pile up in its socket while the others connect.
  for (int t = 0; t < k; ++t) {
    sets.push_back(::epoll_create1(EPOLL_CLOEXEC));
    readers.emplace_back(readViewers, sets.back(), std::cref(done), std::ref(tids[static_cast<std::size_t>(t)]));
  }
  std::vector<std::unique_ptr<Viewer>> viewers(static_cast<std::size_t>(n));
  const auto t0 = Clock::now();
  {
    std::vector<std::thread> dialers;
    const int d = std::min(n, dialerThreads);
    for (int t = 0; t < d; ++t)
      dialers.emplace_back([&, t] {
        for (int i = t; i < n; i += d) {
          auto& v = viewers[static_cast<std::size_t>(i)];
          v = connectViewer(ctx, port);
          if (v->failed) continue;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.ptr = v.get();
          ::epoll_ctl(sets[static_cast<std::size_t>(i % k)], EPOLL_CTL_ADD, v->conn->fd(), &e);
        }
      });
    for (auto& t : dialers) t.join();
  }
  const auto connected = Clock::now();
  h.connect = std::chrono::duration<double>(connected - t0).count();
  h.firstParts = -1;
  while (Clock::now() < connected + held - 1s) {
    if (std::all_of(viewers.begin(), viewers.end(), [](const auto& v) { return v->failed || v->parts.load() > 0; })) {
      h.firstParts = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_until(connected + warmup);
  const auto clientCPU = [&] {
    double s = 0;
    for (const auto& t : tids) s += bench::threadSeconds(t.load());
    return s;
  };
  std::vector<int> before;
  for (const auto& v : viewers) before.push_back(v->parts.load());
  const auto from = Clock::now();
  const double server0 = serverCPU(), client0 = clientCPU();
  std::this_thread::sleep_until(connected + held);
  const double server1 = serverCPU(), client1 = clientCPU();
  const double span = std::chrono::duration<double>(Clock::now() - from).count();
  std::vector<double> rates;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const int got = viewers[i]->parts.load() - before[i];
    h.parts += got;
    rates.push_back(viewers[i]->failed ? 0.0 : got / span);
    h.failed += viewers[i]->failed;
  }
  std::sort(rates.begin(), rates.end());
  h.lowRate = rates[rates.size() / 20];
  h.due = n * span * 10;
  h.serverCPU = server1 - server0;
  h.clientCPU = client1 - client0;
  done.store(true);
  for (auto& t : readers) t.join();
  for (int ep : sets) ::close(ep);
  return h;
}

// Sends the camera's frame to addr every period until done: each one replaces the cached frame.
inline void sendFrames(const std::string& addr, const std::vector<std::uint8_t>& pixels,
                std::chrono::milliseconds period, const std::atomic<bool>& done) {
  auto conn = dialTcp(addr, 5s);
  if (!conn) return;
  const Clip clip = cameraClip(pixels);
  RecordEncoder enc(**conn);
  auto next = Clock::now();
  while (!done.load()) {
    if (!enc.encode(clip)) break;
    next += period;
    std::this_thread::sleep_until(next);
  }
  (*conn)->close();
}

// Each iteration measures the pellam of PELLAM_BENCH_REFERENCE (an older build) when that is
// set, then ours, with measure(program, figures), false when the program did not start; then
// report(prefix, figures) states the reference's figures as ref_* beside ours.
template <typename Figures, typename Measure, typename Report>
void againstReference(benchmark::State& state, const Measure& measure, const Report& report) {
  Figures ours, ref;
  double load = 0;
  const char* reference = std::getenv("PELLAM_BENCH_REFERENCE");
  for (auto _ : state) {
    if (reference && !measure(reference, ref)) {
      state.SkipWithError("the reference pellam did not start");
      break;
    }
    if (!measure({}, ours)) {
      state.SkipWithError("pellam did not start (is it built?)");
      break;
    }
    load = loadAverage();
  }
  if (reference) report("ref_", ref);
  report("", ours);
  state.counters["load_avg_1m"] = load;
}

// A client of target with a 4 KiB receive buffer and extra header lines after its Host line
// that never reads.
inline std::unique_ptr<testing::TlsViewer> stallViewer(SSL_CTX* ctx, int port,
                                                      const std::string& target = "/stream/" + cameraKey,
                                                      const std::string& extra = {}) {
  auto v = std::make_unique<testing::TlsViewer>(ctx, port, testing::TlsViewerOptions{.receiveBuffer = 4096});
  v->open(target, extra);
  return v;
}

}  // namespace ulmar::bench::viewers
