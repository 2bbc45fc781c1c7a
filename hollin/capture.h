#pragma once
// Capture devices: the node's one seam to hardware. Production opens OpenCV devices by
// index; tests install an opener that plays frames they supply.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/frame.h"
#include "platform/context.h"
#include "platform/queue.h"

namespace ulmar::hollin {

// What the node needs of one opened device (OpenCV's VideoCapture in production).
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual bool set(int prop, double value) = 0;
  virtual double get(int prop) = 0;
  // Blocks until the device delivers a frame (true) or gives up (false).
  virtual bool read(cv::Mat& into) = 0;
  virtual void release() = 0;
};

// Opens a device by index with the default back end; null when it does not open, with the
// capture object already released.
using DeviceOpener = std::function<std::unique_ptr<CaptureDevice>(std::int64_t index)>;

// Replaces the opener (tests); an empty function restores OpenCV's.
void setDeviceOpener(DeviceOpener opener);
std::unique_ptr<CaptureDevice> openDevice(std::int64_t index);

using FrameQueue = BoundedQueue<Frame>;

inline constexpr int maxConsecutiveReadFailures = 30;

// 16 random bytes with the version-4 and variant bits of a UUID.
Result<Bytes> genGuid();

// Opens device v4lIndex, asks for the size when width/height are above 0 and starts the
// read loop, which feeds output until ctx ends or the device fails 30 reads in a row.
Result<> Capture(const Context& ctx, std::int64_t v4lIndex, std::int64_t fps, std::int64_t width,
                 std::int64_t height, std::shared_ptr<FrameQueue> output);

// Whether a device with this index opens and reports a frame width above 0.
bool isCaptureDevice(std::int64_t idx);

// Probes min, min+step, ... max (step = skip, or 1 when skip <= 0) except the excluded
// indices, all at once; the indices found, in the order their probes succeeded.
Result<std::vector<std::int64_t>> scanRange(std::int64_t min, std::int64_t max, std::int64_t skip,
                                            const std::set<std::int64_t>& exclude);
Result<std::vector<std::int64_t>> ScanSkipExcluding(std::int64_t min, std::int64_t max, std::int64_t skip,
                                                    const std::set<std::int64_t>& exclude);

}  // namespace ulmar::hollin
