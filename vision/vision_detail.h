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

// A cascade file's text parsed, for cascadeFromParsed; null when OpenCV cannot parse it.
std::unique_ptr<const cv::FileStorage> parsedCascade(const std::string& source);

// A cascade read from a parsed file; null when OpenCV cannot read it so. Several threads may
// read one parsed file at once: OpenCV 4.6 reads a file node through positions of its own
// over the parsed blocks, calling only const members of the storage and taking no lock, and
// the storage, opened for reading, is never written after it was parsed.
std::unique_ptr<cv::CascadeClassifier> cascadeFromParsed(const cv::FileStorage& parsed);

}  // namespace ulmar::detail
