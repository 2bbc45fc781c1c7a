#pragma once
// A capture device that plays pictures instead of a camera: what tests put behind the
// capture seam.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "hollin/capture.h"

namespace ulmar::hollin {

struct PlaybackScript {
  // Played in turn, from the first again after the last.
  std::vector<cv::Mat> frames;
  // Time a read takes, as a device's frame rate would make it.
  std::chrono::nanoseconds readTime{0};
  // Whether read number n (from 0) fails; none fail when empty.
  std::function<bool(std::size_t n)> failRead;
  double frameWidth = 640;
};

// What a test can see of its device after the fact.
struct PlaybackRecord {
  std::mutex mu;
  std::vector<std::pair<int, double>> sets;
  std::atomic<std::size_t> reads{0};
  std::atomic<int> releases{0};
};

class PlaybackDevice final : public CaptureDevice {
 public:
  PlaybackDevice(std::shared_ptr<const PlaybackScript> script, std::shared_ptr<PlaybackRecord> record)
      : script_(std::move(script)), record_(std::move(record)) {}
  bool set(int prop, double value) override;
  double get(int prop) override;
  bool read(cv::Mat& into) override;
  void release() override { ++record_->releases; }

 private:
  std::shared_ptr<const PlaybackScript> script_;
  std::shared_ptr<PlaybackRecord> record_;
  std::size_t next_ = 0;
};

// Frames of picture shifted right by shift pixels per frame (wrapping around), count of them.
std::vector<cv::Mat> shiftedFrames(const cv::Mat& picture, int shift, int count);

// Reads HOLLIN_TEST_CAMERAS ("index=picture[,index=picture...]", only tests set it) and,
// when set, installs an opener whose devices play those pictures moving at 10 frames per
// second; other indices do not open. False with a message when the variable is malformed.
bool installTestCamerasFromEnv(std::string& problem);

}  // namespace ulmar::hollin
