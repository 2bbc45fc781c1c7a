// What a viewer costs the real pellam program, next to a bare push of the very same bytes
// measured in the same run: 1, 100 and 1000 viewers of one 1280x720 camera (the test picture
// tiled, a JPEG of about 105 KB) over TLS on loopback, held for 10 s. The viewers live in this
// process, read with epoll on 6 threads, and only count the parts; their own CPU is reported
// apart, and so is the load average the run saw.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bare_push.h"
#include "bench/camera_frame.h"
#include "bench/node_cost.h"
#include "frame/encoding.h"
#include "pellam/cache.h"
#include "pellam/picture.h"
#include "pellam/stream_part.h"
#include "platform/tcp.h"
#include "tests/tools/child.h"

using namespace ulmar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int frameWidth = 1280, frameHeight = 720;
const std::string cameraKey = "bench--cam/0";

// CPU time of every thread of a process, in seconds, from the scheduler's own counts.
double processCPU(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  double sum = 0;
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) sum += ns / 1e9;
  }
  return sum;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One frame of the camera as its sender's record.
Clip cameraClip(const std::vector<std::uint8_t>& pixels) {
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
double encodeSeconds(const pellam::CachedFrame& f, std::size_t& jpegBytes) {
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
  int fd = -1;
  SSL* ssl = nullptr;
  bool headDone = false;
  std::string head;         // bytes of the response or part head seen so far
  std::size_t skip = 0;     // JPEG bytes and CR LF of the current part still to come
  std::atomic<int> parts{0};
  bool failed = false;

  ~Viewer() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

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

std::unique_ptr<Viewer> connectViewer(SSL_CTX* ctx, int port) {
  auto v = std::make_unique<Viewer>();
  v->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = fmt::format("GET /stream/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", cameraKey);
  const bool debug = std::getenv("PELLAM_BENCH_DEBUG") != nullptr;
  if (::connect(v->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (debug) fmt::print(stderr, "viewer: connect failed: errno {}\n", errno);
    v->failed = true;
    return v;
  }
  v->ssl = SSL_new(ctx);
  SSL_set_fd(v->ssl, v->fd);
  if (SSL_connect(v->ssl) != 1 || SSL_write(v->ssl, req.data(), static_cast<int>(req.size())) <= 0) {
    if (debug) fmt::print(stderr, "viewer: TLS failed: errno {}, {}\n", errno, ERR_error_string(ERR_peek_error(), nullptr));
    v->failed = true;
    return v;
  }
  ::fcntl(v->fd, F_SETFL, ::fcntl(v->fd, F_GETFL) | O_NONBLOCK);
  return v;
}

// Reads every readable viewer added to epoll set ep until done.
void readViewers(int ep, const std::atomic<bool>& done, std::atomic<pid_t>& tid) {
  tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  std::vector<char> buf(256 * 1024);
  epoll_event events[64];
  while (!done.load()) {
    const int n = ::epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      auto* v = static_cast<Viewer*>(events[i].data.ptr);
      for (;;) {
        const int got = SSL_read(v->ssl, buf.data(), static_cast<int>(buf.size()));
        if (got > 0) {
          v->take(buf.data(), static_cast<std::size_t>(got));
          continue;
        }
        if (const int e = SSL_get_error(v->ssl, got); e != SSL_ERROR_WANT_READ) {
          if (std::getenv("PELLAM_BENCH_DEBUG"))
            fmt::print(stderr, "viewer: read failed: ssl error {}, errno {}, {}\n", e, errno,
                       ERR_error_string(ERR_peek_error(), nullptr));
          v->failed = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, v->fd, nullptr);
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
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellam-cost-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
                                dir).c_str()) != 0)
      std::abort();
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
std::vector<std::uint8_t> cameraPixels() {
  const cv::Mat src = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  if (src.empty()) return {};
  cv::Mat tiled;
  cv::repeat(src, (frameHeight + src.rows - 1) / src.rows, (frameWidth + src.cols - 1) / src.cols, tiled);
  const cv::Mat scaled = tiled(cv::Rect(0, 0, frameWidth, frameHeight)).clone();
  std::vector<std::uint8_t> out(scaled.total() * scaled.elemSize());
  std::memcpy(out.data(), scaled.data, out.size());
  return out;
}

// The camera's frame as the cache holds it.
pellam::CachedFrame cachedFrame(const std::vector<std::uint8_t>& pixels) {
  pellam::CachedFrame frame;
  frame.PixelBytes = Bytes(std::vector<std::uint8_t>(pixels));
  frame.Width = frameWidth;
  frame.Height = frameHeight;
  frame.Channels = 3;
  return frame;
}

// The very bytes pellam sends for frame.
Bytes partOf(const pellam::CachedFrame& frame) {
  return pellam::streamPart(*pellam::encodeJPEG(*pellam::frameToImage(frame)));
}

double loadAverage() {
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
Held holdViewers(SSL_CTX* ctx, int port, int n, const std::function<double()>& serverCPU,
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
          ::epoll_ctl(sets[static_cast<std::size_t>(i % k)], EPOLL_CTL_ADD, v->fd, &e);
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

void BM_ViewerCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> pixels = cameraPixels();
  if (pixels.empty()) {
    state.SkipWithError("no test picture: run scripts/fetch-fixtures");
    return;
  }
  const pellam::CachedFrame frame = cachedFrame(pixels);
  const Bytes partBytes = partOf(frame);
  const std::string part(reinterpret_cast<const char*>(partBytes.data()), partBytes.size());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
  SSL_CTX_free(ctx);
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
  const std::vector<std::uint8_t> pixels = cameraPixels();
  if (pixels.empty()) {
    state.SkipWithError("no test picture: run scripts/fetch-fixtures");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
      std::ifstream f(pellam.dir + "/pellam.log");
      const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (log.find("Cache evicted: ") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    evictedAfter = std::chrono::duration<double>(Clock::now() - quiet).count();
    std::this_thread::sleep_for(10s);
    after = bench::statusKiB(pid, "VmRSS:");
    load = loadAverage();
  }
  SSL_CTX_free(ctx);
  state.counters["rss_before_MiB"] = before / 1024;
  state.counters["rss_peak_MiB"] = peak / 1024;
  state.counters["rss_10s_after_eviction_MiB"] = after / 1024;
  state.counters["over_start_MiB"] = (after - before) / 1024;
  state.counters["evicted_after_s"] = evictedAfter;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_MemoryAfterBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Sends the camera's frame to addr every period until done: each one replaces the cached frame.
void sendFrames(const std::string& addr, const std::vector<std::uint8_t>& pixels,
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

// Header lines that make a request's head about 1000 KiB, under the node's limit.
std::string bigHeadLines() {
  std::string lines;
  const std::string pad(980, 'p');
  for (int i = 0; i < 1000; ++i) lines += fmt::format("X-Pad-{:04}: {}\r\n", i, pad);
  return lines;
}

// A client that asks for target with a 4 KiB receive buffer, extra header lines after its
// Host line, and then never reads.
struct Stalled {
  int fd = -1;
  SSL* ssl = nullptr;
  bool ok = false;
  ~Stalled() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<Stalled> stallViewer(SSL_CTX* ctx, int port, const std::string& target = "/stream/" + cameraKey,
                                     const std::string& extra = {}) {
  auto v = std::make_unique<Stalled>();
  v->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(v->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(v->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return v;
  v->ssl = SSL_new(ctx);
  SSL_set_fd(v->ssl, v->fd);
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
  v->ok = SSL_connect(v->ssl) == 1 && SSL_write(v->ssl, req.data(), static_cast<int>(req.size())) > 0;
  return v;
}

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
  const std::vector<std::uint8_t> pixels = cameraPixels();
  if (pixels.empty()) {
    state.SkipWithError("no test picture: run scripts/fetch-fixtures");
    return;
  }
  const double partBytes = static_cast<double>(partOf(cachedFrame(pixels)).size());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int i = 0; i < count; ++i) {
      stalled.push_back(stallViewer(ctx, pellam.httpsPort, how.target, how.extra));
      out.failed += !stalled.back()->ok;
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
  SSL_CTX_free(ctx);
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
  if (reference) report("ref_", ref);
  report("", ours);
  state.counters["part_bytes"] = partBytes;
  state.counters["load_avg_1m"] = load;
}

// Viewers of the stream that stop reading, their heads plain.
void BM_StalledViewers(benchmark::State& state) { silentClients(state, static_cast<int>(state.range(0)), {}); }
BENCHMARK(BM_StalledViewers)->Arg(100)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same viewers with heads of about 1000 KiB each.
void BM_StalledViewersBigHeads(benchmark::State& state) {
  Silence how;
  how.extra = bigHeadLines();
  silentClients(state, static_cast<int>(state.range(0)), how);
}
BENCHMARK(BM_StalledViewersBigHeads)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Clients of /health with heads of about 1000 KiB that never read the answer. They come close
// together and are counted 4 s after the last, well inside the 10 s for which the node keeps
// a connection that sends no further request.
void BM_SilentHealthBigHeads(benchmark::State& state) {
  Silence how;
  how.target = "/health";
  how.extra = bigHeadLines();
  how.apart = 10ms;
  how.settle = 4s;
  silentClients(state, static_cast<int>(state.range(0)), how);
}
BENCHMARK(BM_SilentHealthBigHeads)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Seconds to the first byte of a /health answer on a fresh connection, or a negative value.
double healthFirstByte(SSL_CTX* ctx, int port) {
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double out = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char b[256];
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0 &&
        SSL_read(ssl, b, sizeof b) > 0)
      out = std::chrono::duration<double>(Clock::now() - t0).count();
    SSL_free(ssl);
  }
  ::close(fd);
  return out;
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
  const std::vector<std::uint8_t> pixels = cameraPixels();
  if (pixels.empty()) {
    state.SkipWithError("no test picture: run scripts/fetch-fixtures");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
  SSL_CTX_free(ctx);
  const auto report = [&](const std::string& prefix, const Figures& f) {
    state.counters[prefix + "viewers_delivered"] = f.delivered;
    state.counters[prefix + "viewer_p5_parts_per_s"] = f.low;
    state.counters[prefix + "health_median_ms"] = f.healthMedianMs;
    state.counters[prefix + "health_max_ms"] = f.healthMaxMs;
    state.counters[prefix + "keyed_records"] = f.records;
    state.counters[prefix + "failed"] = f.failed;
  };
  if (reference) report("ref_", ref);
  report("", ours);
  state.counters["keyed_connections"] = senders;
  state.counters["load_avg_1m"] = load;
}
BENCHMARK(BM_DerivationsBesideViewers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
