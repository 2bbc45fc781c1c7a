#pragma once
// A clip of a picture moved sideways by shift pixels a frame, wrapping round: motion between
// every pair of frames, and the picture's objects in each. Header only, for the tests and
// benchmarks that link OpenCV.

#include <string>

#include <opencv2/core.hpp>

#include "frame/frame.h"

namespace ulmar::testing {

inline Clip movingPictureClip(const cv::Mat& pic, int frames, int shift) {
  Clip c;
  if (pic.empty()) return c;
  c.Width = static_cast<std::uint64_t>(pic.cols);
  c.Height = static_cast<std::uint64_t>(pic.rows);
  c.Channels = 3;
  c.Types = pic.type();
  for (int i = 0; i < frames; ++i) {
    const int s = (i * shift) % pic.cols;
    cv::Mat out(pic.rows, pic.cols, pic.type());
    if (s == 0) {
      pic.copyTo(out);
    } else {
      pic.colRange(0, pic.cols - s).copyTo(out.colRange(s, pic.cols));
      pic.colRange(pic.cols - s, pic.cols).copyTo(out.colRange(0, s));
    }
    c.PixelMats.push_back(Bytes::copyOf(out.data, out.total() * out.elemSize()));
    c.Guids.push_back(Bytes::copyOf("id" + std::to_string(i)));
    c.Timestamps.push_back(static_cast<std::uint64_t>(i));
  }
  return c;
}

}  // namespace ulmar::testing
