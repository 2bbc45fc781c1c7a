#pragma once
// Haar-cascade detection: cascades loaded from file-name patterns, run in parallel over a frame.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace cv {
class CascadeClassifier;
}

namespace ulmar {

// One loaded cascade. Neither copyable nor movable: mu must stay the one lock of cc for as
// long as detections may use it, so records live in place in a ClassifierList.
struct Classifier {
  std::string Path;
  std::string Label;
  std::unique_ptr<cv::CascadeClassifier> cc;  // null once released
  std::mutex mu;

  Classifier();
  Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade);
  ~Classifier();
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  // Releases the cascade; no lock is taken, so no detection may still be using it.
  void Close();
  // The key its hits are stored under: Label, or Path when Label is empty.
  const std::string& label() const;
};

// A deque keeps its elements in place as it grows and when the list itself is moved.
using ClassifierList = std::deque<Classifier>;

// Loads every file that each pattern matches, in pattern and match order.
Result<ClassifierList> LoadClassifiers(const std::vector<std::string>& patterns);

// Runs every classifier over f at once and stores each one's hits in f.Detections under its
// label. Failures are logged, never returned. Safe to call from several threads with one list.
void DetectClassifiers(Frame& f, ClassifierList& classifiers);

}  // namespace ulmar
