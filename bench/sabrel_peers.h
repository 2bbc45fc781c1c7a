#pragma once
// What the classifier benchmarks share: the cascades and node programs they run, the nodes
// started as processes of their own, bare OpenCV's pace on the same frames, the bytes a sender
// writes for a clip, and a downstream that only reads.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/frame.h"
#include "frame/wire.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/tcp.h"
#include "tests/support/child.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace ulmar::sabrelbench {

inline const std::vector<std::string> cascadeFiles = {
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
    "/usr/share/opencv4/haarcascades/haarcascade_eye.xml",
    "/usr/share/opencv4/haarcascades/haarcascade_profileface.xml",
};

// The node programs to measure: this tree's, and the one that ULMAR_OLD_SABREL names (a build
// from before a change) beside it in the same run; ULMAR_MORE_SABRELS adds others as
// "name=program,name=program" (variants of one change, each measured under its name).
inline std::vector<std::pair<std::string, std::string>> nodePrograms() {
  std::vector<std::pair<std::string, std::string>> out;
  if (const char* old = std::getenv("ULMAR_OLD_SABREL"); old && *old) out.emplace_back("old", old);
  out.emplace_back("new", ULMAR_SOURCE_DIR "/sabrel/sabrel");
  if (const char* more = std::getenv("ULMAR_MORE_SABRELS"); more && *more) {
    std::string rest = more;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string item = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      if (const auto eq = item.find('='); eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  return out;
}

// The node takes one pattern: the first n cascades under their own names in a folder of their
// own, which the caller removes.
inline std::filesystem::path cascadeFolder(int n, std::string_view prefix) {
  const std::filesystem::path dir = testing::makeTempDir(prefix);
  if (dir.empty()) log::fatal("mkdtemp failed");
  for (int i = 0; i < n; ++i)
    std::filesystem::copy_file(cascadeFiles[static_cast<std::size_t>(i)],
                               dir / std::filesystem::path(cascadeFiles[static_cast<std::size_t>(i)]).filename());
  return dir;
}

struct BenchNode {
  std::string name;
  std::string addr;
  std::unique_ptr<testing::Child> proc;
  double fps = 0, busy = 0;
};

// Each of nodePrograms() started on the cascades in dir, sending to sink; none, the benchmark
// skipped with the reason, when one does not start.
inline std::vector<BenchNode> startNodes(benchmark::State& state, const std::filesystem::path& dir,
                                         const std::string& sinkAddr, const std::string& token) {
  std::vector<BenchNode> nodes;
  for (const auto& [name, program] : nodePrograms()) {
    BenchNode nd{name, testing::loopback(testing::freePort()), nullptr};
    nd.proc = std::make_unique<testing::Child>(
        std::vector<std::string>{program, "-listen=" + nd.addr, "-sendoff=" + sinkAddr,
                                 "-classifiers=" + (dir / "*.xml").string()},
        std::vector<std::string>{"ULMAR_AUTH_TOKEN=" + token});
    if (!nd.proc->waitErr("Listening on " + nd.addr, 1, std::chrono::seconds(30))) {
      state.SkipWithError(("the " + name + " node did not start (is it built?)").c_str());
      return {};
    }
    nodes.push_back(std::move(nd));
  }
  return nodes;
}

// The first n cascades as bare OpenCV loads them.
inline std::vector<cv::CascadeClassifier> bareCascades(int n) {
  std::vector<cv::CascadeClassifier> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    if (!out[static_cast<std::size_t>(i)].load(cascadeFiles[static_cast<std::size_t>(i)]))
      log::fatal("cannot load {}", cascadeFiles[static_cast<std::size_t>(i)]);
  return out;
}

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
