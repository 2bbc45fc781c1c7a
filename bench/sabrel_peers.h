#pragma once
// What the classifier benchmarks share: bare OpenCV's pace on the same frames, the bytes a
// sender writes for a clip, and a downstream that only reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/frame.h"
#include "frame/wire.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/tcp.h"

namespace ulmar::sabrelbench {

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bare OpenCV: the cascades one after another on each frame, OpenCV's own threads inside each
// detection. Frames per second.
inline double bareFps(std::vector<cv::CascadeClassifier>& cascades, const std::vector<cv::Mat>& frames) {
  std::vector<cv::Rect> rects;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& m : frames)
    for (auto& c : cascades) c.detectMultiScale(m, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
  return static_cast<double>(frames.size()) / secondsSince(t0);
}

// Reads each connection to its end and counts it once closed. It decodes nothing, so that the
// downstream takes no core from the node under test.
class ReadingSink {
 public:
  ReadingSink() {
    auto l = TcpListener::listen("127.0.0.1:0");
    if (!l) log::fatal("sink listen: {}", l.error());
    ln_ = std::move(*l);
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, conn = std::move(*c)] {
          std::vector<std::uint8_t> buf(1 << 20);
          while (conn->read(buf)) {
          }
          ++count_;
        });
      }
    });
  }
  ~ReadingSink() {
    ln_->close();
    accept_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ln_->port()); }
  int count() const { return count_.load(); }

 private:
  std::unique_ptr<TcpListener> ln_;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// The bytes a sender writes for clip: token line and wire clip, made once.
inline std::vector<std::uint8_t> capturedBytes(const Clip& clip, const std::string& token) {
  std::vector<std::uint8_t> out(token.begin(), token.end());
  out.push_back('\n');
  VectorWriter w(out);
  if (!writeWireClip(w, clip)) log::fatal("cannot encode the bench clip");
  return out;
}

}  // namespace ulmar::sabrelbench
