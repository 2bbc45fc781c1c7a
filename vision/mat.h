#pragma once
// OpenCV matrices over a frame's own bytes.

#include <opencv2/core.hpp>

#include "frame/frame.h"

namespace ulmar {

// A matrix whose data is f.PixelBytes itself (no copy); valid only while those bytes live.
// OpenCV never writes through it: callers treat it as read-only.
Result<cv::Mat> ToMat(const Frame& f);

namespace detail {

// ToMat, also refusing a type code whose matrix would not cover exactly the frame's bytes.
Result<cv::Mat> fittedMat(const Frame& f);

}  // namespace detail

}  // namespace ulmar
