// What the live view's cache holds for 5 cameras that send 20-frame 1280x720 records: the
// heap in use once the records are decoded, cached and dropped. "slice" stores the decoded
// first frame as it is, a view into the record's payload; "copied" is the node's own path,
// which keeps the first frame in a buffer of its own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "encoding/decoder.h"
#include "encoding/encoder.h"
#include "encoding/message.h"
#include "pellam/ingest.h"
#include "pellam/state.h"
#include "platform/log.h"
#include "tests/support/heap.h"

using namespace ulmar;
using namespace ulmar::pellam;

namespace {

// One record as the ingest decodes it: its frames are slices of the one value message.
Clip decodedRecord(const std::string& key, int frames, std::size_t frameBytes) {
  Clip c;
  c.SourceData = key;
  c.Width = 1280;
  c.Height = 720;
  c.Channels = 3;
  for (int i = 0; i < frames; ++i) {
    c.PixelMats.push_back(Bytes(std::vector<std::uint8_t>(frameBytes, static_cast<std::uint8_t>(i))));
    c.Timestamps.push_back(static_cast<std::uint64_t>(i) + 1);
  }
  std::vector<std::uint8_t> wire;
  if (!appendEncodedClip(wire, c)) std::abort();
  c = Clip{};
  RecordDecoder dec;
  std::size_t pos = 0;
  for (;;) {
    auto head = encoding::messageHead(std::span(wire).subspan(pos));
    if (!head || !*head) std::abort();
    const std::size_t at = pos + (*head)->countBytes;
    pos = at + static_cast<std::size_t>((*head)->size);
    auto got = dec.take(Bytes::copyOf(wire.data() + at, pos - at));
    if (!got) std::abort();
    if (*got) return std::move(**got);
  }
}

void BM_CacheOfFiveCameras(benchmark::State& state) {
  const bool copied = state.range(0) == 1;
  const int frames = static_cast<int>(state.range(1));
  const std::size_t frameBytes = 1280 * 720 * 3;
  log::CaptureForTest quiet;
  double heldMB = 0;
  for (auto _ : state) {
    Node node;
    const std::size_t base = ulmar::testing::heapInUse();
    for (int cam = 0; cam < 5; ++cam) {
      Clip clip = decodedRecord(fmt::format("cam{}", cam), frames, frameBytes);
      if (copied)
        cacheRecord(node, clip);
      else
        node.cache.store(clip.SourceData, clip.PixelMats[0], clip.Width, clip.Height, clip.Channels,
                         clip.Timestamps[0]);
      quiet.clear();
    }
    heldMB = static_cast<double>(ulmar::testing::heapInUse() - base) / 1e6;
  }
  state.counters["held_MB"] = heldMB;
  state.counters["frames_MB"] = 5.0 * frameBytes / 1e6;
}
BENCHMARK(BM_CacheOfFiveCameras)
    ->ArgNames({"copied", "frames"})
    ->Args({0, 20})->Args({1, 20})->Args({0, 1})->Args({1, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
