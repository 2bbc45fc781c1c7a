#pragma once
// Shared by the motion and detection code only.

#include <cstddef>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/frame.h"

namespace ulmar::detail {

// ToMat, also refusing a type code whose matrix would not cover exactly the frame's bytes.
Result<cv::Mat> fittedMat(const Frame& f);

// What a detection's buffers take per pixel of the frame scaled to each of its scales, for a
// cascade of OpenCV's feature type (cv::FeatureEvaluator's HAAR, LBP, HOG) read from source
// (its file's text; empty: not known).
std::size_t bufferBytesPerScaledPixel(int featureType, const std::string& source);

// A cascade read from its file's text; null when OpenCV cannot read it so.
std::unique_ptr<cv::CascadeClassifier> cascadeFromSource(const std::string& source);

}  // namespace ulmar::detail
