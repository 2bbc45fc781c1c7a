#pragma once
// Shared by the motion and detection code only.

#include <opencv2/core/mat.hpp>

#include "frame/frame.h"

namespace ulmar::detail {

// ToMat, also refusing a type code whose matrix would not cover exactly the frame's bytes.
Result<cv::Mat> fittedMat(const Frame& f);

}  // namespace ulmar::detail
