/*
 * Wraps OpenCV's VideoCapture behind CaptureDevice, which an installed opener can replace, and
 * turns an opened device into a stream of Frames. Capture opens and sizes the device and hands it
 * to a detached captureLoop thread, which reads, rate-limits, copies the pixels into a Frame with
 * a random Guid and a wall-clock stamp, and offers it to the output queue. scanRange probes each
 * index on a thread of its own and gathers the ones that open with a positive width. The opener is
 * copied under openerMu before use, so it may be replaced while opens run.
 */
#include "hollin/capture.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <opencv2/videoio.hpp>

#include "platform/alloc.h"
#include "platform/guard.h"
#include "platform/log.h"
#include <optional>
#include <string_view>

namespace ulmar::hollin {
namespace {

// OpenCV 4.6 corrupts its heap when devices are opened or released on several threads at
// once, so those two steps take turns; reads and property queries still run side by side.
std::mutex openCloseMu;

class OpenCvDevice final : public CaptureDevice {
 public:
  bool open(std::int64_t index) {
    // VideoCapture::open takes an int; indices outside 0..INT_MAX are refused rather than
    // narrowed.
    if (index < 0 || index > INT_MAX) return false;
    std::lock_guard lk(openCloseMu);
    try {
      // OpenCV exceptions become false here and in the other methods, so callers only ever see
      // plain results.
      return cap_.open(static_cast<int>(index), cv::CAP_ANY);
    } catch (const cv::Exception&) {
      return false;
    }
  }
  bool set(int prop, double value) override {
    try {
      return cap_.set(prop, value);
    } catch (const cv::Exception&) {
      return false;
    }
  }
  double get(int prop) override {
    try {
      return cap_.get(prop);
    } catch (const cv::Exception&) {
      return 0;
    }
  }
  bool read(cv::Mat& into) override {
    try {
      // A read that reports success but yields an empty Mat counts as a failure.
      return cap_.read(into) && !into.empty();
    } catch (const cv::Exception&) {
      return false;
    }
  }
  void release() override {
    std::lock_guard lk(openCloseMu);
    cap_.release();
  }
  // Also takes openCloseMu, so destruction waits its turn like an explicit release.
  ~OpenCvDevice() override { release(); }

 private:
  cv::VideoCapture cap_;
};

std::unique_ptr<CaptureDevice> openOpenCv(std::int64_t index) {
  auto dev = std::make_unique<OpenCvDevice>();
  if (!dev->open(index)) {
    // Released before returning null, as DeviceOpener requires.
    dev->release();
    return nullptr;
  }
  return dev;
}

std::mutex openerMu;
DeviceOpener opener;

std::uint64_t wallClockNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Returns once ctx ends or the device is given up; may throw (memory running out for a copy).
void readFrames(const Context& ctx, CaptureDevice* dev, std::int64_t v4lIndex, FrameQueue* output,
                std::chrono::nanoseconds minInterval) {
  using Clock = std::chrono::steady_clock;
  cv::Mat mat;
  // Empty until the first frame is sent, so the first good frame always passes the rate limit.
  std::optional<Clock::time_point> lastSent;
  int failures = 0;
  while (!ctx.done()) {
    if (!dev->read(mat)) {
      // With 30 failures in a row and a 50 ms pause after each, a dead device is given up after
      // about 1.5 s plus read time; closing output tells the reader of the queue that the stream
      // ended.
      if (++failures >= maxConsecutiveReadFailures) {
        log::printf("capture device {}: {} consecutive read failures, closing stream", v4lIndex, failures);
        output->close();
        mat.release();
        dev->release();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto now = Clock::now();
    // The steady clock drives the rate limit; the system clock gives the stamp stored in the
    // frame.
    const std::uint64_t stamp = wallClockNanos();
    // Any good read resets the count, even one the rate limit then drops.
    failures = 0;
    // Example: fps 5 gives 200 ms; a frame 150 ms after the last one sent is dropped, one at 210
    // ms goes out.
    if (minInterval.count() > 0 && lastSent && now - *lastSent < minInterval) continue;
    auto id = genGuid();
    if (!id) {
      log::printf("capture device {}: {}", v4lIndex, id.error());
      continue;
    }
    // Example: 640x480 with 3 one-byte channels gives 307200 * 3 = 921600 bytes.
    const std::size_t n = mat.total() * mat.elemSize();
    LargeBuffer pixels(n);
    if (mat.isContinuous()) {
      std::memcpy(pixels.data(), mat.data, n);
    } else {
      // Rows are packed tightly into the buffer, leaving out any padding at the end of each source
      // row.
      const std::size_t row = mat.cols * mat.elemSize();
      for (int r = 0; r < mat.rows; ++r) std::memcpy(pixels.data() + r * row, mat.ptr(r), row);
    }
    Frame f;
    f.PixelBytes = Bytes(std::move(pixels));
    f.Width = static_cast<std::uint64_t>(mat.cols);
    f.Height = static_cast<std::uint64_t>(mat.rows);
    f.ImageType = mat.type();
    f.Detections = std::make_shared<DetectionMap>();
    f.Channels = mat.channels();
    f.Guid = std::move(*id);
    f.Timestamp = stamp;
    // The result is ignored; a frame the queue does not take is lost.
    output->tryPut(std::move(f));
    // Updated even when tryPut refused the frame.
    lastSent = now;
  }
  // Both ways out of the loop leave the device released.
  mat.release();
  dev->release();
}

void captureLoop(Context ctx, std::unique_ptr<CaptureDevice> dev, std::int64_t v4lIndex,
                 std::shared_ptr<FrameQueue> output, std::chrono::nanoseconds minInterval) {
  // A fault costs the frame at hand; reading goes on after a pause, as after a failed read.
  for (bool ended = false; !ended;) {
    guarded(
        [&] {
          readFrames(ctx, dev.get(), v4lIndex, output.get(), minInterval);
          ended = true;
        },
        [&](std::string_view fault) {
          log::printf("capture device {}: {}", v4lIndex, fault);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
  }
}

}  // namespace

void setDeviceOpener(DeviceOpener o) {
  std::lock_guard lk(openerMu);
  opener = std::move(o);
}

std::unique_ptr<CaptureDevice> openDevice(std::int64_t index) {
  DeviceOpener o;
  {
    std::lock_guard lk(openerMu);
    o = opener;
  }
  // An empty opener falls back to OpenCV.
  return o ? o(index) : openOpenCv(index);
}

Result<Bytes> genGuid() {
  std::vector<std::uint8_t> id(16);
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    char reason[256] = "unknown error";
    // ERR_get_error gives 0 when nothing is queued; the text then stays "unknown error".
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    return fail(wrapf(Error(reason), "genGuid: secure random source failed: {}", reason));
  }
  // Sets the high nibble of byte 6 to 4 and, on the next line, the top two bits of byte 8 to
  // binary 10.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return Bytes(std::move(id));
}

Result<> Capture(const Context& ctx, std::int64_t v4lIndex, std::int64_t fps, std::int64_t width,
                 std::int64_t height, std::shared_ptr<FrameQueue> output) {
  auto dev = openDevice(v4lIndex);
  if (!dev) {
    Error cause = errorf("Error opening device: {}", v4lIndex);
    return fail(wrapf(cause, "capture device {}: {}", v4lIndex, cause));
  }
  // The results of set are ignored; the device may keep its default size.
  if (width > 0) dev->set(cv::CAP_PROP_FRAME_WIDTH, static_cast<double>(width));
  if (height > 0) dev->set(cv::CAP_PROP_FRAME_HEIGHT, static_cast<double>(height));
  // Example: fps 5 gives 200,000,000 ns; fps 0 or less gives 0, which turns the rate limit off.
  const std::chrono::nanoseconds minInterval{fps > 0 ? 1'000'000'000 / fps : 0};
  // The thread now owns the device; success means it opened, not that any frame was read.
  std::thread(captureLoop, ctx, std::move(dev), v4lIndex, std::move(output), minInterval).detach();
  return {};
}

bool isCaptureDevice(std::int64_t idx) {
  if (idx < 0) return false;
  auto dev = openDevice(idx);
  if (!dev) return false;
  const double w = dev->get(cv::CAP_PROP_FRAME_WIDTH);
  dev->release();
  return w > 0.0;  // false for NaN too
}

Result<std::vector<std::int64_t>> scanRange(std::int64_t min, std::int64_t max, std::int64_t skip,
                                            const std::set<std::int64_t>& exclude) {
  if (max < min) return fail(errorf("empty range [{}, {}]", min, max));
  // skip 0 or below probes every index.
  const std::uint64_t step = skip > 0 ? static_cast<std::uint64_t>(skip) : 1;
  std::mutex foundMu;
  std::vector<std::int64_t> found;
  std::vector<std::jthread> probes;
  // Distances from min in unsigned arithmetic, so an index near the type's end never wraps.
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  // Example: min 0, max 10, step 3 probes 0, 3, 6 and 9; at off 9, span - off = 1 < 3 ends the
  // loop. With step 1, off stops at span, so max is probed too.
  for (std::uint64_t off = 0;; off += step) {
    const auto i = static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + off);
    if (!exclude.contains(i)) {
      // Each probe writes to found by reference, so the order of found is the order in which
      // probes succeeded.
      probes.emplace_back([i, &foundMu, &found] {
        if (isCaptureDevice(i)) {
          std::lock_guard lk(foundMu);
          found.push_back(i);
        }
      });
    }
    // Tested before off grows, so off never goes past span.
    if (span - off < step) break;
  }
  probes.clear();  // joins every probe
  // A range whose indices are all excluded also ends here as an error.
  if (found.empty()) return fail(errorf("no cameras found in range [{}, {}]", min, max));
  return found;
}

Result<std::vector<std::int64_t>> ScanSkipExcluding(std::int64_t min, std::int64_t max, std::int64_t skip,
                                                    const std::set<std::int64_t>& exclude) {
  return scanRange(min, max, skip, exclude);
}

}  // namespace ulmar::hollin
