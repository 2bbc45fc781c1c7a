#pragma once
// Haar-cascade detection: cascades loaded from file-name patterns, run over frames on the
// detection threads (vision/detect_pool.h), every frame and cascade at once.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "vision/classifier.h"

namespace ulmar {

// Loads every file that each pattern matches, in pattern and match order.
Result<ClassifierList> LoadClassifiers(const std::vector<std::string>& patterns);

namespace detail {

// What a detection's buffers take per pixel of the frame scaled to each of its scales, for a
// cascade of OpenCV's feature type (cv::FeatureEvaluator's HAAR, LBP, HOG) read from source
// (its file's text; empty: not known).
std::size_t bufferBytesPerScaledPixel(int featureType, const std::string& source);

}  // namespace detail

// Runs every classifier over f at once and stores each one's hits in f.Detections under its
// label. Failures are logged, never returned. Safe to call from several threads with one list.
// Where no detection thread can start, the detections run on the calling thread.
void DetectClassifiers(Frame& f, ClassifierList& classifiers);

// The same for every frame of frames, all frames and classifiers at once; a frame that
// cannot be converted is logged in frame order.
void DetectClassifiers(std::span<Frame> frames, ClassifierList& classifiers);

}  // namespace ulmar
