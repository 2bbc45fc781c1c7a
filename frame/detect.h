#pragma once
// Haar-cascade detection: cascades loaded from file-name patterns, run over frames on the
// detection threads (frame/detect_pool.h), every frame and cascade at once.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace cv {
class CascadeClassifier;
}

namespace ulmar {

// One loaded cascade. An OpenCV cascade serves one detection at a time: each detection
// thread detects with a copy of its own, made from the cascade file's text on its first
// detection and released when the thread ends; where no copy can be made, detections use
// cc in turn under mu. Neither copyable nor movable: mu must stay the one lock of cc for as
// long as detections may use it, so records live in place in a ClassifierList.
struct Classifier {
  std::string Path;
  std::string Label;
  std::unique_ptr<cv::CascadeClassifier> cc;  // null once released
  std::mutex mu;

  Classifier();
  Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
             std::string source = {});
  ~Classifier();
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  // Releases the cascade; no lock is taken, so no detection may still be using it. The
  // threads' copies go with their threads.
  void Close();
  // The key its hits are stored under: Label, or Path when Label is empty.
  const std::string& label() const;

  // This thread's copy of the cascade, made on first use; null when none can be made.
  cv::CascadeClassifier* threadCopy();

 private:
  const std::uint64_t id_;  // never reused, unlike the record's address
  const std::string source_;  // the cascade file's text; empty: no copies
  std::atomic<bool> noCopies_{false};
};

// A deque keeps its elements in place as it grows and when the list itself is moved.
using ClassifierList = std::deque<Classifier>;

// Loads every file that each pattern matches, in pattern and match order.
Result<ClassifierList> LoadClassifiers(const std::vector<std::string>& patterns);

// Runs every classifier over f at once and stores each one's hits in f.Detections under its
// label. Failures are logged, never returned. Safe to call from several threads with one list.
// Throws only when no detection thread can start.
void DetectClassifiers(Frame& f, ClassifierList& classifiers);

// The same for every frame of frames, all frames and classifiers at once; a frame that
// cannot be converted is logged in frame order.
void DetectClassifiers(std::span<Frame> frames, ClassifierList& classifiers);

}  // namespace ulmar
