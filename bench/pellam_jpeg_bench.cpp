// The live view's per-tick picture work on one 640x480 camera frame: conversion, the node's
// JPEG encoding, and TurboJPEG called directly on the same bytes. Items are encodes; one
// benchmark thread is one core.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <future>
#include <random>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "bench/camera_frame.h"
#include "pellam/frame_picture.h"
#include "pellam/picture.h"
#include "pellam/state.h"
#include "pellam/tick.h"

using namespace ulmar;
using namespace ulmar::pellam;
using ulmar::bench::cameraFrame;

namespace {

CachedFrame cached(int channels) {
  CachedFrame f;
  f.PixelBytes = Bytes(cameraFrame(640, 480, channels));
  f.Width = 640;
  f.Height = 480;
  f.Channels = channels;
  return f;
}

void BM_FrameToImage(benchmark::State& state) {
  const CachedFrame f = cached(3);
  for (auto _ : state) benchmark::DoNotOptimize(frameToImage(f));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.PixelBytes.size()));
}
BENCHMARK(BM_FrameToImage);

void BM_EncodeJPEG(benchmark::State& state) {
  const CachedFrame f = cached(static_cast<int>(state.range(0)));
  const Picture img = *frameToImage(f);
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = encodeJPEG(img);
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeJPEG)->Arg(3)->Arg(1)->ArgName("channels");

// What a stream does on each tick once its frame's picture is made: look the frame up, find its
// picture made (else wait for it through the one entry point, on a worker), and take it.
void BM_PictureForTick(benchmark::State& state) {
  Node node;
  boost::asio::thread_pool workers(1);
  const CachedFrame f = cached(3);
  node.cacheTTL = std::chrono::hours(1);
  node.cache.store("k", f.PixelBytes, f.Width, f.Height, f.Channels, 1);
  for (auto _ : state) {
    const std::string key = "k";
    const CachedFramePtr fresh = freshFrame(node, key, std::chrono::steady_clock::now());
    if (fresh && !fresh->picture.outcome()) {
      std::promise<void> made;
      whenPictureMade(fresh, workers, [&made] { made.set_value(); });
      made.get_future().wait();
    }
    const FramePicture::Outcome* o = fresh ? shownOutcome(key, *fresh) : nullptr;
    benchmark::DoNotOptimize(o ? o->jpeg : node.offlineJPEG);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureForTick)->ThreadRange(1, 8)->UseRealTime();

// TurboJPEG straight from the blue-green-red bytes, with the same quality and subsampling.
void BM_TurboJPEGDirect(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const auto px = cameraFrame(640, 480, channels);
  tjhandle h = tjInitCompress();
  const int pf = channels == 1 ? TJPF_GRAY : TJPF_BGR;
  const int samp = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* out = nullptr;
    if (tjCompress2(h, px.data(), 640, 640 * channels, 480, pf, &out, &size, samp, jpegQuality, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    tjFree(out);
  }
  tjDestroy(h);
  state.SetItemsProcessed(state.iterations());
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_TurboJPEGDirect)->Arg(3)->Arg(1)->ArgName("channels");

}  // namespace
