#pragma once
// Shared by the motion and detection code only.

#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/frame.h"

namespace ulmar::detail {

// ToMat, also refusing a type code whose matrix would not cover exactly the frame's bytes.
Result<cv::Mat> fittedMat(const Frame& f);

// A cascade read from its file's text; null when OpenCV cannot read it so.
std::unique_ptr<cv::CascadeClassifier> cascadeFromSource(const std::string& source);

}  // namespace ulmar::detail
