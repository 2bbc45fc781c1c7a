/*
 * Measures the parts of clip encryption on 50 frames of 640x480x3 bytes. One benchmark times the
 * 600000-iteration derivation through detail::deriveKey, another times it straight through
 * OpenSSL's SHA-256 PKCS5_PBKDF2_HMAC. Others time per-frame sealing and opening with a single
 * key, and a whole Encrypt and Decrypt round trip. Two copy floors are included for comparison.
 * The sealing benchmarks derive their key once, at one iteration, outside the timed loop, so only
 * the cipher shows.
 */
#include "frame/encrypt.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "tests/support/clips.h"

namespace ulmar {
namespace {

constexpr std::size_t kFrames = 50;
constexpr std::size_t kFrameBytes = 640 * 480 * 3;
constexpr std::string_view kPass = "bench passphrase";
// A fixed salt makes every run derive the same key.
const std::array<std::uint8_t, saltSize> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A camera's clip: kFrames frames of kFrameBytes.
Clip plainClip() { return ulmar::testing::patternClip({640, 480, 3, static_cast<int>(kFrames)}); }

void BM_DeriveKey600000(benchmark::State& state) {
  for (auto _ : state) {
    auto k = detail::deriveKey(kPass, kSalt, 600000);
    // A failed derivation is reported, but the loop still runs to its end.
    if (!k) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DeriveKey600000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenSSLPBKDF2Direct600000(benchmark::State& state) {
  std::uint8_t out[keySize];
  for (auto _ : state) {
    int ok = PKCS5_PBKDF2_HMAC(kPass.data(), static_cast<int>(kPass.size()), kSalt.data(),
                               static_cast<int>(kSalt.size()), 600000, EVP_sha256(), keySize, out);
    if (ok != 1) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSSLPBKDF2Direct600000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Sealing every frame with one derived key, as Encrypt does after its one derivation.
void BM_SealClip(benchmark::State& state) {
  Clip c = plainClip();
  // The key is dereferenced without a check, so this relies on derivation succeeding.
  auto key = detail::deriveKey(kPass, kSalt, 1);
  for (auto _ : state) {
    for (const Bytes& f : c.PixelMats) {
      auto sealed = detail::gcmEncrypt({f.data(), f.size()}, **key);
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kFrameBytes));
}
BENCHMARK(BM_SealClip)->Unit(benchmark::kMillisecond);

void BM_OpenClip(benchmark::State& state) {
  Clip c = plainClip();
  auto key = detail::deriveKey(kPass, kSalt, 1);
  std::vector<Bytes> sealed;
  // Frames are sealed once before timing, so only opening is timed; a frame that does not open is
  // reported.
  for (const Bytes& f : c.PixelMats) sealed.push_back(*detail::gcmEncrypt({f.data(), f.size()}, **key));
  for (auto _ : state) {
    for (const Bytes& f : sealed) {
      auto plain = detail::gcmDecrypt({f.data(), f.size()}, **key);
      if (!plain) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kFrameBytes));
}
BENCHMARK(BM_OpenClip)->Unit(benchmark::kMillisecond);

// Encrypt and Decrypt of the whole clip, derivations at one iteration so the sealing shows.
void BM_EncryptDecryptClip(benchmark::State& state) {
  // One iteration keeps the derivations cheap; the default is set back to 600000 after the loop.
  SetDefaultPBKDF2Iter(1);
  Clip plain = plainClip();
  for (auto _ : state) {
    Clip c = plain;
    if (!Encrypt(c, kPass) || !Decrypt(c, kPass)) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(c);
  }
  SetDefaultPBKDF2Iter(600000);
  // Twice the pixel bytes, since each frame is both sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFrames * kFrameBytes));
}
BENCHMARK(BM_EncryptDecryptClip)->Unit(benchmark::kMillisecond);

// The floor: each frame copied into a new byte string, as sealing makes one.
void BM_CopyClip(benchmark::State& state) {
  Clip c = plainClip();
  for (auto _ : state) {
    for (const Bytes& f : c.PixelMats) {
      // A new allocation per frame, like the new output each sealed frame gets.
      std::vector<std::uint8_t> v(f.size());
      std::memcpy(v.data(), f.data(), f.size());
      Bytes copy(std::move(v));
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kFrameBytes));
}
BENCHMARK(BM_CopyClip)->Unit(benchmark::kMillisecond);

// A bare memcpy into one reused buffer.
void BM_MemcpyClip(benchmark::State& state) {
  Clip c = plainClip();
  std::vector<std::uint8_t> dst(kFrameBytes);
  for (auto _ : state) {
    for (const Bytes& f : c.PixelMats) {
      std::memcpy(dst.data(), f.data(), f.size());
      // ClobberMemory keeps the compiler from dropping copies into a buffer that is never read.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kFrameBytes));
}
BENCHMARK(BM_MemcpyClip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ulmar
