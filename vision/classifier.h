#pragma once
// A loaded cascade and the copies of it that detections at the same time take and give back
// (see Classifier), with what they may hold.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/memory_account.h"

namespace cv {
class CascadeClassifier;
class FileStorage;
template <typename T>
class Size_;
using Size = Size_<int>;
}

namespace ulmar {

// How long a cascade copy stays unused before it goes (see Classifier): long enough to serve
// clips that come in a row, short enough to leave an idle node small.
inline constexpr std::chrono::seconds idleCopyLifetime{3};

// One loaded cascade. An OpenCV cascade serves one detection at a time, and keeps buffers for
// the largest frame it has seen: detections at the same time take copies, read from the
// cascade file parsed once at load (kept for the record's life: it does not grow with the
// frame), from one store shared by every cascade of the process. It holds at most
// a copy per detection thread and one per cascade, whichever cascades they are of; each is
// taken for one detection and given back after it, and one left unused for idleCopyLifetime
// goes with its buffers (until then it serves the next clip as it is), a fresh one read from
// the parsed file taking its place. What the copies and cc keep is held from
// the node's memory account (platform/memory_account.h) as work: a detection waits until its
// buffers fit, idle copies giving theirs up first. Where no copy can be had, detections use cc in turn
// under mu. Neither copyable nor movable: mu must stay the one lock of cc for as long
// as detections may use it, so records live in place in a ClassifierList.
struct Classifier {
  std::string Path;
  std::string Label;
  std::unique_ptr<cv::CascadeClassifier> cc;  // null once released
  std::mutex mu;

  Classifier();
  // source: the cascade file's text; empty, or not read as a cascade: no copies.
  Classifier(std::string path, std::string label, std::unique_ptr<cv::CascadeClassifier> cascade,
             std::string source = {});
  ~Classifier();
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  // Releases the cascade and its idle copies; no lock is taken, so no detection may still be
  // using it.
  void Close();
  // The key its hits are stored under: Label, or Path when Label is empty.
  const std::string& label() const;
  // The window the cascade was trained on, at the smallest scale; 0x0 without a cascade.
  cv::Size windowSize() const;
  // What its detections' buffers take per pixel of the frame at each scale (by its features).
  std::size_t bytesPerScaledPixel() const { return bytesPerScaledPixel_; }

  // A copy for one detection, to be given back with giveCopy; null when none can be had now
  // (the store is full of copies in use, or memory ran out making one).
  std::unique_ptr<cv::CascadeClassifier> takeCopy();
  // The same for a detection whose buffers take bytes, once the node's memory account has
  // them for it as work (beyond what the copy already holds), waiting until the deadline; an
  // error when they cannot be had by then.
  Result<std::unique_ptr<cv::CascadeClassifier>> takeCopyFor(
      std::size_t bytes, std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // Room for a detection of bytes on cc, as takeCopyFor; once it ran, under mu, keepForOwn
  // keeps of it what cc's buffers now hold.
  Result<MemoryHold> roomForOwn(std::size_t bytes, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  void keepForOwn(MemoryHold room, std::size_t bytes) noexcept;
  void giveCopy(std::unique_ptr<cv::CascadeClassifier> copy) noexcept;
  // Whether takeCopy would now find one idle or make one without giving another cascade's up.
  bool copyAtHand();

  // What one detection costs a pixel, as its recent detections took; 0 before the first.
  double nanosPerPixel() const noexcept { return nanosPerPixel_.load(std::memory_order_relaxed); }
  void tookNanosPerPixel(double ns) noexcept;

 private:
  void leaveStore() noexcept;

  const std::uint64_t id_;  // never reused, unlike the record's address
  // The cascade file parsed once, read by every copy made; only ever read, from any thread.
  std::unique_ptr<const cv::FileStorage> parsed_;
  bool inStore_ = false;
  std::atomic<double> nanosPerPixel_{0};
  MemoryHold ccHold_;                  // cc's buffers; under mu
  std::atomic<std::size_t> ccKept_{0};  // what ccHold_ holds, read without mu
  std::size_t bytesPerScaledPixel_ = 0;
  int windowWidth_ = 0, windowHeight_ = 0;
};

// A deque keeps its elements in place as it grows and when the list itself is moved.
using ClassifierList = std::deque<Classifier>;

namespace detail {

// A cascade file's text parsed, for cascadeFromParsed; null when OpenCV cannot parse it.
std::unique_ptr<const cv::FileStorage> parsedCascade(const std::string& source);

// A cascade read from a parsed file; null when OpenCV cannot read it so. Several threads may
// read one parsed file at once: OpenCV 4.6 reads a file node through positions of its own
// over the parsed blocks, calling only const members of the storage and taking no lock, and
// the storage, opened for reading, is never written after it was parsed.
std::unique_ptr<cv::CascadeClassifier> cascadeFromParsed(const cv::FileStorage& parsed);

}  // namespace detail

}  // namespace ulmar
