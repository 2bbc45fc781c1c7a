#pragma once
// The test photograph and frames made of pictures, for the detection tests.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "frame/frame.h"

namespace ulmar::testing {

inline const cv::Mat& astronaut() {
  static const cv::Mat m = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  return m;
}

inline Frame frameOf(const cv::Mat& src) {
  cv::Mat m = src.isContinuous() ? src : src.clone();
  Frame f;
  f.PixelBytes = Bytes::copyOf(m.data, m.total() * m.elemSize());
  f.Width = m.cols;
  f.Height = m.rows;
  f.ImageType = m.type();
  f.Channels = m.channels();
  return f;
}

}  // namespace ulmar::testing
