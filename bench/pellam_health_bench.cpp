// Time to the first byte of /health over TLS 1.3 and TLS 1.2 on loopback, measured as curl's
// time_starttransfer is: from the start of the connect to the first byte of the answer, one
// fresh connection per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/pellam_server.h"
#include "pellam/https.h"
#include "pellam/state.h"

using namespace ulmar;
using namespace ulmar::pellam;
using Clock = std::chrono::steady_clock;

namespace {

BenchServer& server() {
  static BenchServer s;
  return s;
}

// One request on a fresh connection; the seconds to the answer's first byte, or a negative value.
double healthTTFB(SSL_CTX* ctx, int port) {
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As curl does: the request follows the client's Finished at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

void BM_HealthFirstByte(benchmark::State& state) {
  BenchServer& s = server();
  const int version = state.range(0) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  std::vector<double> times;
  int failed = 0;
  for (auto _ : state) {
    const double t = healthTTFB(ctx, s.port);
    if (t < 0) {
      ++failed;
      continue;
    }
    times.push_back(t);
  }
  SSL_CTX_free(ctx);
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2] * 1e3;
  state.counters["max_ms"] = times.empty() ? 0 : times.back() * 1e3;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_HealthFirstByte)->ArgName("tls")->Arg(13)->Arg(12)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
