// Encoding and decoding a clip of 50 frames of 640x480x3 bytes, next to a plain copy of its pixels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "encoding/decoder.h"
#include "encoding/encoder.h"
#include "tests/support/clips.h"

namespace ulmar {
namespace {

constexpr std::size_t kFrames = 50, kWidth = 640, kHeight = 480, kChannels = 3;
constexpr std::size_t kFrameBytes = kWidth * kHeight * kChannels;
constexpr std::size_t kPixelBytes = kFrames * kFrameBytes;

const Clip& benchClip() {
  static const Clip clip = [] {
    Clip c = testing::patternClip({kWidth, kHeight, kChannels, static_cast<int>(kFrames)}, "ulmar--bench/0");
    for (std::size_t i = 1; i < kFrames; ++i) c.Comparisons.push_back({c.Guids[i - 1], c.Guids[i], 1234, 25});
    return c;
  }();
  return clip;
}

const Bytes& encodedClip() {
  static const Bytes b = [] {
    auto enc = encodeClip(benchClip());
    return Bytes(std::move(*enc));
  }();
  return b;
}

// One copy of the pixel bytes into a buffer that already exists.
void BM_MemcpyPixels(benchmark::State& state) {
  const Clip& c = benchClip();
  std::vector<std::uint8_t> out(kPixelBytes);
  for (auto _ : state) {
    std::uint8_t* p = out.data();
    for (const Bytes& px : c.PixelMats) {
      std::memcpy(p, px.data(), px.size());
      p += px.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_MemcpyPixels)->Unit(benchmark::kMillisecond);

// The same copy into a freshly allocated buffer, as a fresh output buffer costs.
void BM_MemcpyPixelsFreshBuffer(benchmark::State& state) {
  const Clip& c = benchClip();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    out.reserve(kPixelBytes);
    for (const Bytes& px : c.PixelMats) out.insert(out.end(), px.begin(), px.end());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_MemcpyPixelsFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(2);

// A fresh encoder into a fresh buffer.
void BM_EncodeClip(benchmark::State& state) {
  const Clip& c = benchClip();
  for (auto _ : state) {
    auto enc = encodeClip(c);
    benchmark::DoNotOptimize(enc->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_EncodeClip)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same into a buffer whose capacity is kept between clips.
void BM_EncodeClipReusedBuffer(benchmark::State& state) {
  const Clip& c = benchClip();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto r = appendEncodedClip(out, c);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_EncodeClipReusedBuffer)->Unit(benchmark::kMillisecond)->MinTime(2);

// The parts the wire clip is written from: the pixels stay where they are, the rest is copied
// into one small buffer.
void BM_EncodeClipGathered(benchmark::State& state) {
  const Clip& c = benchClip();
  for (auto _ : state) {
    auto enc = encodeClipGathered(c);
    benchmark::DoNotOptimize(enc->parts().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_EncodeClipGathered)->Unit(benchmark::kMicrosecond)->MinTime(2);

// Decoding out of the received payload: frames are slices of it.
void BM_DecodeClip(benchmark::State& state) {
  const Bytes& whole = encodedClip();
  for (auto _ : state) {
    RecordDecoder dec(whole);
    auto c = dec.decode();
    if (!c || c->PixelMats.size() != kFrames) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_DecodeClip)->Unit(benchmark::kMicrosecond);

// The stream form: each message is read from the source into its own buffer.
void BM_DecodeClipFromReader(benchmark::State& state) {
  const Bytes& whole = encodedClip();
  for (auto _ : state) {
    SpanReader r(std::span(whole.data(), whole.size()));
    RecordDecoder dec(r);
    auto c = dec.decode();
    if (!c || c->PixelMats.size() != kFrames) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixelBytes));
}
BENCHMARK(BM_DecodeClipFromReader)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace ulmar
