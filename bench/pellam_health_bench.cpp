// Time to the first byte of /health over TLS 1.3 and TLS 1.2 on loopback, measured as curl's
// time_starttransfer is: from the start of the connect to the first byte of the answer, one
// fresh connection per request.
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/pellam_server.h"
#include "pellam/https.h"
#include "pellam/state.h"
#include "tests/support/tls_viewer.h"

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
  // As curl does: the request follows the client's Finished at once.
  ulmar::testing::TlsViewer v(ctx, port, {.noDelay = true});
  char b[256];
  if (!v.open("/health") || v.readSome(b, sizeof b) <= 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_HealthFirstByte(benchmark::State& state) {
  BenchServer& s = server();
  const int version = state.range(0) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  ulmar::testing::TlsClientContext ctx(version, version);
  std::vector<double> times;
  int failed = 0;
  for (auto _ : state) {
    const double t = healthTTFB(ctx.get(), s.port);
    if (t < 0) {
      ++failed;
      continue;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2] * 1e3;
  state.counters["max_ms"] = times.empty() ? 0 : times.back() * 1e3;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_HealthFirstByte)->ArgName("tls")->Arg(13)->Arg(12)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
