// Key derivation at the nodes' 600000 iterations: ours against OpenSSL's PKCS5_PBKDF2_HMAC,
// each on its own and both interleaved in one loop, so that a busy machine slows both alike.
// The interleaved loop also times the bare block compressions, the floor of any derivation
// over OpenSSL's SHA-256 (two per iteration).

// The bare compressions need OpenSSL's low-level SHA-256 calls, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "frame/pbkdf2.h"

namespace ulmar {
namespace {

constexpr std::string_view kPass = "bench passphrase";
constexpr int kIter = 600000;
const std::vector<std::uint8_t> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool ours(std::uint8_t* out) {
  return pbkdf2HmacSha256(kPass, kSalt, kIter, {out, 32}).has_value();
}

bool theirs(std::uint8_t* out) {
  return PKCS5_PBKDF2_HMAC(kPass.data(), static_cast<int>(kPass.size()), kSalt.data(),
                           static_cast<int>(kSalt.size()), kIter, EVP_sha256(), 32, out) == 1;
}

void report(benchmark::State& state) {
  state.counters["ns_per_iteration"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kIter,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PBKDF2Ours(benchmark::State& state) {
  std::uint8_t out[32];
  for (auto _ : state) {
    if (!ours(out)) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(out);
  }
  report(state);
}
BENCHMARK(BM_PBKDF2Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PBKDF2OpenSSL(benchmark::State& state) {
  std::uint8_t out[32];
  for (auto _ : state) {
    if (!theirs(out)) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(out);
  }
  report(state);
}
BENCHMARK(BM_PBKDF2OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Two compressions per iteration, each on the previous one's output, and nothing else.
void compressions(std::uint8_t* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::uint8_t block[64] = {};
  for (int i = 0; i < 2 * kIter; ++i) {
    SHA256_Transform(&ctx, block);
    std::memcpy(block, ctx.h, 32);
  }
  std::memcpy(out, block, 32);
}

double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One of each per loop, timed on this thread's CPU clock; also checks the two agree.
void BM_PBKDF2SideBySide(benchmark::State& state) {
  double oursSeconds = 0, theirSeconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    std::uint8_t a[32], b[32], c[32];
    double t0 = threadSeconds();
    bool okA = ours(a);
    double t1 = threadSeconds();
    bool okB = theirs(b);
    double t2 = threadSeconds();
    compressions(c);
    double t3 = threadSeconds();
    benchmark::DoNotOptimize(c);
    if (!okA || !okB || std::memcmp(a, b, sizeof a) != 0) state.SkipWithError("outputs differ");
    oursSeconds += t1 - t0;
    theirSeconds += t2 - t1;
    floorSeconds += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * kIter;
  state.counters["ours_ns_per_iteration"] = oursSeconds / n * 1e9;
  state.counters["openssl_ns_per_iteration"] = theirSeconds / n * 1e9;
  state.counters["compressions_ns_per_iteration"] = floorSeconds / n * 1e9;
  state.counters["speedup"] = theirSeconds / oursSeconds;
}
BENCHMARK(BM_PBKDF2SideBySide)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace ulmar
