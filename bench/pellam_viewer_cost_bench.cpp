// What a viewer costs the real pellam program: node CPU per part delivered to 1, 100 and 1000
// viewers of one 1280x720 camera over TLS on loopback, next to one conversion and encoding of
// that frame measured in the same run. The viewers live in this process, read with epoll on a
// few threads, and only count the parts; their own CPU is reported apart.
//
// PELLAM_BENCH_PROGRAM names another pellam executable (an older build, to compare).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/camera_frame.h"
#include "bench/node_cost.h"
#include "frame/encoding.h"
#include "pellam/cache.h"
#include "pellam/picture.h"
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
  if (::connect(v->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    v->failed = true;
    return v;
  }
  v->ssl = SSL_new(ctx);
  SSL_set_fd(v->ssl, v->fd);
  if (SSL_connect(v->ssl) != 1 || SSL_write(v->ssl, req.data(), static_cast<int>(req.size())) <= 0) {
    v->failed = true;
    return v;
  }
  ::fcntl(v->fd, F_SETFL, ::fcntl(v->fd, F_GETFL) | O_NONBLOCK);
  return v;
}

// Reads every readable viewer added to epoll set ep until done.
void readViewers(int ep, const std::atomic<bool>& done) {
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
        if (SSL_get_error(v->ssl, got) != SSL_ERROR_WANT_READ) {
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
  std::unique_ptr<testing::Child> child;
  int httpsPort = 0;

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

  // Starts the program and caches one frame; false when it does not come up.
  bool start() {
    const char* other = std::getenv("PELLAM_BENCH_PROGRAM");
    const std::string program = other ? other : std::string(ULMAR_SOURCE_DIR) + "/pellam/pellam";
    const int tcpPort = testing::freePort();
    httpsPort = testing::freePort();
    std::ofstream(dir + "/config.yaml") << fmt::format(
        "cameras:\n  - user: bench\n    camera_id: cam\n    index: 0\n"
        "backend:\n  listen_tcp: 127.0.0.1:{}\n  listen_https: 127.0.0.1:{}\n"
        "  cert_file: {}/cert.pem\n  key_file: {}/key.pem\n  cache_ttl: 1h\n  log_file: {}/pellam.log\n",
        tcpPort, httpsPort, dir, dir, dir);
    child = std::make_unique<testing::Child>(std::vector<std::string>{program, "-config=" + dir + "/config.yaml"});
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto conn = dialTcp(testing::loopback(tcpPort), 2s);
      if (!conn) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      Clip clip;
      clip.SourceData = cameraKey;
      clip.Width = frameWidth;
      clip.Height = frameHeight;
      clip.Channels = 3;
      clip.Types = 16;
      clip.PixelMats = {Bytes(bench::cameraFrame(frameWidth, frameHeight))};
      clip.Timestamps = {1};
      RecordEncoder enc(**conn);
      if (!enc.encode(clip)) return false;
      (*conn)->close();
      return true;
    }
    return false;
  }
};

void BM_ViewerCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto warmup = 3s, measure = 5s;
  pellam::CachedFrame frame;
  frame.PixelBytes = Bytes(bench::cameraFrame(frameWidth, frameHeight));
  frame.Width = frameWidth;
  frame.Height = frameHeight;
  frame.Channels = 3;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::size_t jpegBytes = 0;
  double nodeSys = 0;
  double nodeCPU = 0, clientCPU = 0, encode = 0, parts = 0, minRate = 1e9, lowRate = 1e9, failed = 0;
  for (auto _ : state) {
    encode += encodeSeconds(frame, jpegBytes);
    Node node;
    if (!node.start()) {
      state.SkipWithError("pellam did not start (is it built?)");
      break;
    }
    // Readers first, so that no viewer's parts pile up in its socket while the others connect.
    std::atomic<bool> done{false};
    const int k = std::min(n, 4);
    std::vector<int> sets;
    std::vector<std::thread> readers;
    for (int t = 0; t < k; ++t) {
      sets.push_back(::epoll_create1(EPOLL_CLOEXEC));
      readers.emplace_back(readViewers, sets.back(), std::cref(done));
    }
    std::vector<std::unique_ptr<Viewer>> viewers(static_cast<std::size_t>(n));
    {
      std::vector<std::thread> dialers;
      const int d = std::min(n, 8);
      for (int t = 0; t < d; ++t)
        dialers.emplace_back([&, t] {
          for (int i = t; i < n; i += d) {
            auto& v = viewers[static_cast<std::size_t>(i)];
            v = connectViewer(ctx, node.httpsPort);
            if (v->failed) continue;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = v.get();
            ::epoll_ctl(sets[static_cast<std::size_t>(i % k)], EPOLL_CTL_ADD, v->fd, &e);
          }
        });
      for (auto& t : dialers) t.join();
    }
    std::this_thread::sleep_for(warmup);
    std::vector<int> before;
    for (const auto& v : viewers) before.push_back(v->parts.load());
    const double node0 = processCPU(node.child->pid());
    const bench::Cost ticks0 = bench::processCost(node.child->pid());
    const bench::Cost self0 = bench::usage(RUSAGE_SELF);
    std::this_thread::sleep_for(measure);
    const double node1 = processCPU(node.child->pid());
    const bench::Cost ticks1 = bench::processCost(node.child->pid());
    nodeSys += ticks1.sys - ticks0.sys;
    const bench::Cost self1 = bench::usage(RUSAGE_SELF);
    double got = 0;
    std::vector<double> rates;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      const int d = viewers[i]->parts.load() - before[i];
      got += d;
      rates.push_back(viewers[i]->failed ? 0.0 : d / std::chrono::duration<double>(measure).count());
      failed += viewers[i]->failed;
    }
    std::sort(rates.begin(), rates.end());
    minRate = std::min(minRate, rates.front());
    lowRate = std::min(lowRate, rates[rates.size() / 20]);
    done.store(true);
    for (auto& t : readers) t.join();
    for (int ep : sets) ::close(ep);
    nodeCPU += node1 - node0;
    clientCPU += (self1.user + self1.sys) - (self0.user + self0.sys);
    parts += got;
    encode += encodeSeconds(frame, jpegBytes);
  }
  SSL_CTX_free(ctx);
  const double iterations = static_cast<double>(state.iterations());
  const double seconds = std::chrono::duration<double>(measure).count();
  const double perPart = parts > 0 ? nodeCPU / parts : 0;
  const double oneEncode = encode / (2 * iterations);
  state.counters["viewers"] = n;
  state.counters["node_ms_per_part"] = perPart * 1000;
  state.counters["encode_ms"] = oneEncode * 1000;
  state.counters["jpeg_bytes"] = static_cast<double>(jpegBytes);
  state.counters["node_sys_share"] = nodeCPU > 0 ? nodeSys / nodeCPU : 0;
  state.counters["part_over_encode"] = oneEncode > 0 ? perPart / oneEncode : 0;
  state.counters["node_cores"] = nodeCPU / (iterations * seconds);
  state.counters["parts_per_s"] = parts / (iterations * seconds);
  state.counters["min_viewer_parts_per_s"] = minRate;
  state.counters["p5_viewer_parts_per_s"] = lowRate;
  state.counters["full_rate"] = minRate >= 9.5 ? 1 : 0;
  state.counters["viewer_side_cores"] = clientCPU / (iterations * seconds);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_ViewerCost)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
