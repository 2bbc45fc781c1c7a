// The camera node's hot paths: the capture loop per kept frame, and cutting (and sealing)
// one 50-frame 640x480x3 clip.

#include <benchmark/benchmark.h>

#include <thread>

#include <opencv2/core.hpp>

#include "frame/encrypt.h"
#include "hollin/pipeline.h"
#include "hollin/testsource.h"

using namespace ulmar;
using namespace ulmar::hollin;
using namespace std::chrono_literals;

// A playback device serving one random 640x480 frame is installed as the device opener, and
// Capture fills a 60-slot queue from it. Each iteration takes one frame off that queue, so the
// time is per frame handed over.
static void BM_CaptureKeptFrame(benchmark::State& state) {
  auto script = std::make_shared<PlaybackScript>();
  cv::Mat m(480, 640, CV_8UC3);
  cv::randu(m, 0, 255);
  script->frames = {m};
  setDeviceOpener([script](std::int64_t) -> std::unique_ptr<CaptureDevice> {
    return std::make_unique<PlaybackDevice>(script, std::make_shared<PlaybackRecord>());
  });
  Context ctx;
  auto q = std::make_shared<FrameQueue>(60);
  if (!Capture(ctx, 0, 0, 0, 0, q)) state.SkipWithError("capture did not start");
  for (auto _ : state) {
    auto f = q->get(std::stop_token{});
    benchmark::DoNotOptimize(f);
  }
  ctx.cancel();
  // The empty opener is put back once capture is cancelled.
  setDeviceOpener({});
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 640 * 480 * 3);
}
BENCHMARK(BM_CaptureKeptFrame)->UseRealTime();

// Fifty frames of constant value are built once. Each iteration feeds them to a clip builder on
// its own thread, waits until the input queue is empty, cancels, and expects exactly one clip.
// Argument 1 seals with a passphrase at 600000 iterations.
static void BM_CutClip(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  SetDefaultPBKDF2Iter(600000);
  std::vector<Frame> frames;
  for (int k = 0; k < 50; ++k) {
    std::vector<std::uint8_t> px(640 * 480 * 3, static_cast<std::uint8_t>(k));
    Frame f;
    f.PixelBytes = Bytes(std::move(px));
    f.Width = 640;
    f.Height = 480;
    f.Channels = 3;
    f.ImageType = 16;
    f.Guid = Bytes::copyOf(std::string(16, 'g'));
    frames.push_back(std::move(f));
  }
  for (auto _ : state) {
    auto in = std::make_shared<FrameQueue>(60);
    auto out = std::make_shared<ClipQueue>(4);
    for (const auto& f : frames) in->put(f);
    Context ctx;
    std::thread t([&] { runClipBuilder(ctx, 0, 1h, "k", sealed ? "passphrase" : "", in, out); });
    while (in->size()) std::this_thread::yield();
    ctx.cancel();
    t.join();
    if (out->size() != 1) state.SkipWithError("no clip cut");
  }
  state.SetBytesProcessed(state.iterations() * 50 * 640 * 480 * 3);
}
BENCHMARK(BM_CutClip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
