#pragma once
// Haar-cascade detection: cascades loaded from file-name patterns, run over frames on the
// detection threads (frame/detect_pool.h), every frame and cascade at once.

#include <condition_variable>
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

// One loaded cascade. An OpenCV cascade serves one detection at a time, so detections that
// run at once each take an instance of their own: cc, or one of the copies made from the
// cascade file's text as they are needed (at most one per detecting thread). Neither
// copyable nor movable: mu must stay the one lock of the instances for as long as
// detections may use them, so records live in place in a ClassifierList.
struct Classifier {
  std::string Path;
  std::string Label;
  std::unique_ptr<cv::CascadeClassifier> cc;  // null once released
  std::mutex mu;                              // guards the instances' use

  Classifier();
  Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
             std::string source = {});
  ~Classifier();
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  // Releases the cascade and its copies; no lock is taken, so no detection may still be
  // using them.
  void Close();
  // The key its hits are stored under: Label, or Path when Label is empty.
  const std::string& label() const;

  // An instance for one detection, given back by release; null once released. Waits for one
  // to come free when no copy can be made.
  cv::CascadeClassifier* acquire();
  void release(cv::CascadeClassifier* instance) noexcept;

 private:
  std::string source_;  // the cascade file's text, fixed once loaded; empty: no copies
  bool noCopies_ = false;
  bool ccBusy_ = false;
  std::vector<std::unique_ptr<cv::CascadeClassifier>> copies_;
  std::vector<cv::CascadeClassifier*> idle_;  // copies not in use
  std::condition_variable freed_;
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
