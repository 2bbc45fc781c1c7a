#include "hollin/pipeline.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/encrypt.h"
#include "frame/wire.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/timer.h"

namespace ulmar::hollin {
namespace {

// The window of frames between two cuts.
struct Window {
  std::vector<Frame> buf;
  std::vector<Bytes> pixelBuf;
  std::vector<Bytes> guidBuf;
  std::vector<std::uint64_t> tsBuf;
};

void flushClip(Window& w, std::int64_t camIndex, const std::string& sourceData, const std::string& passphrase,
               ClipQueue& outQueue) {
  if (w.buf.empty()) return;
  Clip clip;
  const Frame& first = w.buf.front();
  clip.Width = first.Width;
  clip.Height = first.Height;
  clip.Types = first.ImageType;
  clip.Channels = first.Channels;
  clip.SourceData = sourceData;
  clip.PixelMats = std::move(w.pixelBuf);
  clip.Guids = std::move(w.guidBuf);
  clip.Timestamps = std::move(w.tsBuf);
  w = Window{};
  if (!passphrase.empty()) {
    if (auto r = Encrypt(clip, passphrase); !r) {
      log::printf("Camera {}: encrypt error: {}", camIndex, r.error());
      return;
    }
  }
  const std::size_t frames = clip.PixelMats.size();
  if (!outQueue.tryPut(std::move(clip)))
    log::printf("Camera {}: outbound queue full, dropping clip ({} frames)", camIndex, frames);
}

// The newest frame that the holder has taken from the device's queue.
struct Held {
  std::mutex frameMu;
  Frame lastFrame;
  bool haveFrame = false;
};

void holdLatestFrame(Context ctx, std::shared_ptr<FrameQueue> src, std::shared_ptr<Held> held,
                     std::function<void()> onSourceEnd) {
  while (auto f = src->get(ctx.token())) {
    std::lock_guard lk(held->frameMu);
    held->lastFrame = std::move(*f);
    held->haveFrame = true;
  }
  if (!ctx.done() && onSourceEnd) onSourceEnd();
}

void clipSender(const std::shared_ptr<ClipQueue>& outQueue, const std::string& drumetAddr, std::int64_t camIndex) {
  while (auto clip = outQueue->get()) {
    guarded(
        [&] {
          if (auto r = SendClipRetry(*clip, drumetAddr, sendAttempts); !r)
            log::printf("Camera {}: send to drumet failed, clip dropped: {}", camIndex, r.error());
          else
            log::printf("Camera {}: sent clip with {} frames to {}", camIndex, clip->PixelMats.size(), drumetAddr);
        },
        [&](std::string_view fault) {
          log::printf("Camera {}: send to drumet failed, clip dropped: {}", camIndex, fault);
        });
  }
}

std::chrono::nanoseconds perSecond(std::int64_t fps, std::chrono::nanoseconds otherwise) {
  return fps > 0 ? std::chrono::nanoseconds(1'000'000'000 / fps) : otherwise;
}

// Cuts clips until ctx ends, then the last one; may throw (memory running out for a clip).
void buildClips(const Context& ctx, std::int64_t camIndex, std::chrono::nanoseconds clipDur,
                const std::string& sourceData, const std::string& passphrase, FrameQueue& frames,
                ClipQueue& outQueue) {
  Ticker ticker(clipDur);
  Window w;
  while (!ctx.done()) {
    auto got = frames.getUntil(ctx.token(), ticker.next());
    if (got.item) {
      Frame& f = *got.item;
      w.pixelBuf.push_back(f.PixelBytes);
      w.guidBuf.push_back(f.Guid);
      w.tsBuf.push_back(f.Timestamp);
      w.buf.push_back(std::move(f));
    } else if (got.status == QueueStatus::Closed) {
      // Nobody closes this queue in the pipeline; should it happen, wait for ticks alone.
      ctx.sleepUntil(ticker.next());
    }
    if (ticker.take()) flushClip(w, camIndex, sourceData, passphrase, outQueue);
  }
  flushClip(w, camIndex, sourceData, passphrase, outQueue);
}

}  // namespace

void runClipBuilder(const Context& ctx, std::int64_t camIndex, std::chrono::nanoseconds clipDur,
                    const std::string& sourceData, const std::string& passphrase,
                    const std::shared_ptr<FrameQueue>& frames, const std::shared_ptr<ClipQueue>& outQueue) {
  // A fault (memory running out for a clip) loses the window at hand; building starts afresh.
  for (bool ended = false; !ended;) {
    guarded(
        [&] {
          buildClips(ctx, camIndex, clipDur, sourceData, passphrase, *frames, *outQueue);
          ended = true;
        },
        [&](std::string_view fault) { log::printf("Camera {}: clip dropped: {}", camIndex, fault); });
  }
}

void ThrottleFrames(const Context& ctx, std::shared_ptr<FrameQueue> src, const std::shared_ptr<FrameQueue>& dst,
                    std::int64_t fps, std::function<void()> onSourceEnd) {
  Ticker ticker(perSecond(fps, std::chrono::milliseconds(200)));
  auto held = std::make_shared<Held>();
  std::thread(holdLatestFrame, ctx, std::move(src), held, std::move(onSourceEnd)).detach();
  while (ticker.wait(ctx.token())) {
    guarded(
        [&] {
          std::optional<Frame> copy;
          {
            std::lock_guard lk(held->frameMu);
            if (held->haveFrame) copy = held->lastFrame;
          }
          if (copy) dst->tryPut(std::move(*copy));
        },
        // Lost like a frame that finds the queue full.
        [](std::string_view) {});
  }
}

void hollinera(const Context& ctx, std::int64_t camIndex, const CameraSettings& s) {
  // The pipeline also ends when its device's stream ends, so that the camera leaves the
  // table and its index is probed again.
  const Context pipe = ctx.child();
  auto frames = std::make_shared<FrameQueue>(frameQueueSize);
  if (auto r = Capture(pipe, camIndex, s.videoFPS, s.videoWidth, s.videoHeight, frames); !r) {
    log::printf("Camera {}: {}", camIndex, r.error());
    return;
  }
  // What the tasks use lives longer than their threads; and on every way out, a fault
  // included, the guard tells the capture loop and the tasks to end before they are joined.
  std::string sourceData;
  std::shared_ptr<FrameQueue> clipFrames;
  std::shared_ptr<ClipQueue> outQueue;
  std::jthread throttle, sender, builder;
  struct EndTasks {
    const Context& pipe;
    const std::shared_ptr<ClipQueue>& outQueue;
    ~EndTasks() {
      pipe.cancel();
      if (outQueue) outQueue->close();
    }
  } endTasks{pipe, outQueue};

  log::printf("Camera {}: started", camIndex);
  sourceData = fmt::format("{}--{}/{}", s.username, s.cameraID, camIndex);
  clipFrames = std::make_shared<FrameQueue>(clipFrameQueueSize);
  outQueue = std::make_shared<ClipQueue>(outQueueSize);
  // A task that fails as a whole (a thread of its own cannot start) ends this camera's
  // pipeline, which then winds down as on cancellation.
  const auto task = [&](auto body) {
    return [&, body] {
      guarded(body, [&](std::string_view fault) {
        log::printf("Camera {}: {}", camIndex, fault);
        pipe.cancel();
      });
    };
  };
  throttle = std::jthread(
      task([&] { ThrottleFrames(pipe, frames, clipFrames, s.videoFPS, [pipe] { pipe.cancel(); }); }));
  sender = std::jthread(task([&] { clipSender(outQueue, s.drumetAddr, camIndex); }));
  builder = std::jthread(
      task([&] { runClipBuilder(pipe, camIndex, s.clipDur, sourceData, s.passphrase, clipFrames, outQueue); }));

  builder.join();
  outQueue->close();
  sender.join();
  throttle.join();
}

}  // namespace ulmar::hollin
