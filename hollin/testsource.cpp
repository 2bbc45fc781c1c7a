/*
 * Plays pictures as camera devices for tests. installTestCamerasFromEnv reads HOLLIN_TEST_CAMERAS
 * as comma-separated index=picture items, turns each picture into 16 frames shifted 8 pixels
 * apart, and installs an opener that returns a PlaybackDevice for listed indices and null for
 * every other index. Devices opened for one index share its script, while each device gets a fresh
 * PlaybackRecord of its reads and set calls.
 */
#include "hollin/testsource.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace ulmar::hollin {

bool PlaybackDevice::set(int prop, double value) {
  std::lock_guard lk(record_->mu);
  record_->sets.emplace_back(prop, value);
  return true;
}

// Reporting the picture's width makes isCaptureDevice accept the index.
double PlaybackDevice::get(int prop) {
  return prop == cv::CAP_PROP_FRAME_WIDTH ? script_->frameWidth : 0;
}

bool PlaybackDevice::read(cv::Mat& into) {
  // n counts from 0 and includes reads that then fail, so failRead sees every attempt.
  const std::size_t n = record_->reads++;
  if (script_->readTime.count() > 0) std::this_thread::sleep_for(script_->readTime);
  if (script_->failRead && script_->failRead(n)) return false;
  if (script_->frames.empty()) return false;
  // Frames repeat in a cycle; with 16 frames the 17th read gives frame 0 again.
  script_->frames[next_++ % script_->frames.size()].copyTo(into);
  return true;
}

std::vector<cv::Mat> shiftedFrames(const cv::Mat& picture, int shift, int count) {
  std::vector<cv::Mat> out;
  for (int k = 0; k < count; ++k) {
    cv::Mat f(picture.size(), picture.type());
    // Example: width 640, shift 8, k 3 gives dx 24; the last 24 columns wrap round to the left
    // edge.
    const int dx = picture.cols ? (k * shift) % picture.cols : 0;
    if (dx == 0) {
      picture.copyTo(f);
    } else {
      picture.colRange(0, picture.cols - dx).copyTo(f.colRange(dx, picture.cols));
      picture.colRange(picture.cols - dx, picture.cols).copyTo(f.colRange(0, dx));
    }
    out.push_back(f);
  }
  return out;
}

bool installTestCamerasFromEnv(std::string& problem) {
  const char* cameras = std::getenv("HOLLIN_TEST_CAMERAS");
  if (!cameras || !*cameras) return true;
  std::map<std::int64_t, std::shared_ptr<const PlaybackScript>> scripts;
  std::string all(cameras);
  std::size_t pos = 0;
  // The <= also parses the empty item after a trailing comma, so "1=a.png," is rejected.
  while (pos <= all.size()) {
    // npos is clamped to the end for the last item.
    const std::size_t comma = std::min(all.find(',', pos), all.size());
    const std::string item = all.substr(pos, comma - pos);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      problem = "HOLLIN_TEST_CAMERAS: want index=picture, got \"" + item + "\"";
      return false;
    }
    // The picture is read before the index is parsed, so a bad index is reported only once its
    // picture has loaded.
    const cv::Mat picture = cv::imread(item.substr(eq + 1), cv::IMREAD_COLOR);
    if (picture.empty()) {
      problem = "HOLLIN_TEST_CAMERAS: cannot read picture " + item.substr(eq + 1);
      return false;
    }
    auto script = std::make_shared<PlaybackScript>();
    script->frames = shiftedFrames(picture, 8, 16);
    script->readTime = std::chrono::milliseconds(100);
    script->frameWidth = picture.cols;
    std::int64_t index = 0;
    const std::string digits = item.substr(0, eq);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      problem = "HOLLIN_TEST_CAMERAS: bad index \"" + digits + "\"";
      return false;
    }
    // A repeated index replaces the earlier script.
    scripts[index] = std::move(script);
    pos = comma + 1;
  }
  // The scripts are copied into the opener, which outlives this function.
  setDeviceOpener([scripts](std::int64_t index) -> std::unique_ptr<CaptureDevice> {
    auto it = scripts.find(index);
    if (it == scripts.end()) return nullptr;
    return std::make_unique<PlaybackDevice>(it->second, std::make_shared<PlaybackRecord>());
  });
  return true;
}

}  // namespace ulmar::hollin
