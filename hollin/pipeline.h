#pragma once
// One camera's pipeline: capture, throttle, clip builder and sender joined by bounded queues.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/frame.h"
#include "hollin/capture.h"
#include "platform/context.h"
#include "platform/queue.h"

namespace ulmar::hollin {

using ClipQueue = BoundedQueue<Clip>;

inline constexpr std::size_t frameQueueSize = 60;
inline constexpr std::size_t clipFrameQueueSize = 60;
inline constexpr std::size_t outQueueSize = 4;
inline constexpr int sendAttempts = 6;

// The node's options that every camera uses.
struct CameraSettings {
  std::string drumetAddr;
  std::chrono::nanoseconds clipDur{std::chrono::seconds(10)};
  std::string username;
  std::string cameraID;
  std::string passphrase;
  std::int64_t videoFPS = 5;
  std::int64_t videoWidth = 0;
  std::int64_t videoHeight = 0;
};

// Collects frames into a window and cuts a clip on every tick of clipDur; on cancellation
// cuts the last one. Never closes outQueue.
void runClipBuilder(const Context& ctx, std::int64_t camIndex, std::chrono::nanoseconds clipDur,
                    const std::string& sourceData, const std::string& passphrase,
                    const std::shared_ptr<FrameQueue>& frames, const std::shared_ptr<ClipQueue>& outQueue);

// Emits the newest frame of src to dst on every tick of 1/fps (200 ms when fps <= 0), until
// ctx ends. onSourceEnd runs when src is closed and drained (the device is gone).
void ThrottleFrames(const Context& ctx, std::shared_ptr<FrameQueue> src, const std::shared_ptr<FrameQueue>& dst,
                    std::int64_t fps, std::function<void()> onSourceEnd = {});

// Runs camera camIndex until ctx ends (or its stream ends); returns at once when the
// device does not open.
void hollinera(const Context& ctx, std::int64_t camIndex, const CameraSettings& s);

}  // namespace ulmar::hollin
