#pragma once
// The classifier node as a real process in the real clip chain (clip-send -> drumet -> sabrel ->
// clip-sink, on free loopback ports): the programs, the clips and the fixture its tests share.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/child.h"
#include "tests/support/open_folder.h"
#include "tests/support/cgroup.h"
#include "tests/support/moving_picture.h"
#include "vision/motion.h"
#include "frame/wire.h"
#include "platform/io.h"
#include "platform/tcp.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::countLines;
using testing::freePort;
using testing::loopback;
using testing::program;
using testing::settledThreadCount;
using testing::threadCount;

const std::string tokenEnv = "ULMAR_AUTH_TOKEN=chain-token";
const std::string cascades = "/usr/share/opencv4/haarcascades/";
const std::string faceXml = cascades + "haarcascade_frontalface_default.xml";
const std::string eyeXml = cascades + "haarcascade_eye.xml";
const std::string fixture = std::string(ULMAR_SOURCE_DIR) + "/tests/fixtures/astronaut.png";

inline std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A program of the chain listening on a free port of its own.
struct Node {
  int port = freePort();
  std::unique_ptr<Child> proc;
  std::string addr() const { return loopback(port); }
};

inline Node startSink(const std::vector<std::string>& extra = {}) {
  Node n;
  n.proc = std::make_unique<Child>(
      join({program("tools/clip-sink/clip-sink"), "-listen", n.addr()}, extra), std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on")) << n.proc->err();
  return n;
}

inline Node startSabrel(const std::string& sendoff, const std::vector<std::string>& extra = {},
                 const std::string& pattern = faceXml) {
  Node n;
  n.proc = std::make_unique<Child>(
      join({program("sabrel/sabrel"), "-listen", n.addr(), "-sendoff", sendoff, "-classifiers", pattern}, extra),
      std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on " + n.addr())) << n.proc->err();
  return n;
}

inline Node startDrumet(const std::string& sabrel, const std::vector<std::string>& extra = {}) {
  Node n;
  n.proc = std::make_unique<Child>(join({program("drumet/drumet"), "-listen", n.addr(), "-sabrel", sabrel}, extra),
                                   std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on " + n.addr())) << n.proc->err();
  return n;
}

// Sends clips of the photograph (moved 8 pixels a frame unless told otherwise) and waits.
inline void send(const std::string& to, const std::vector<std::string>& extra = {}) {
  Child s(join({program("tools/clip-send/clip-send"), "-to", to}, extra), {tokenEnv});
  auto st = s.waitExit(120s);
  ASSERT_EQ(st, 0) << s.err();
}

// Stops a node with SIGTERM; its exit status.
inline std::optional<int> stop(Node& n, std::chrono::milliseconds limit = 30s) {
  n.proc->signal(SIGTERM);
  return n.proc->waitExit(limit);
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lines without their date and time.
inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (auto& l : linesOf(text))
    if (std::regex_search(l, stamp)) out.push_back(std::regex_replace(l, stamp, ""));
  return out;
}

// Position of the first message that starts with prefix, or -1.
inline int indexOf(const std::vector<std::string>& msgs, const std::string& prefix) {
  for (std::size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// "motion=N%" of a line.
inline int motionOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(motion=(\d+)%)"))) return -1;
  return std::stoi(m[1]);
}

// The frames of a sink line that carry a detection of label.
inline std::set<int> framesWith(const std::string& sinkLine, const std::string& label) {
  std::set<int> frames;
  const std::regex re("(\\d+):\"" + label + "\":");
  for (auto it = std::sregex_iterator(sinkLine.begin(), sinkLine.end(), re); it != std::sregex_iterator(); ++it)
    frames.insert(std::stoi((*it)[1]));
  return frames;
}

inline std::set<int> allFrames(int n) {
  std::set<int> s;
  for (int i = 0; i < n; ++i) s.insert(i);
  return s;
}

// The frames that clip-send makes of the photograph.
inline Clip framesOf(int frames, int shift) {
  return testing::movingPictureClip(cv::imread(fixture, cv::IMREAD_COLOR), frames, shift);
}

// Highest motion of those frames, measured with the given threshold.
inline std::int64_t expectedMotion(int frames, int shift, std::uint8_t threshold) {
  Clip c = framesOf(frames, shift);
  EXPECT_TRUE(CountChangedPixels(c, threshold));
  return GetHighestMotion(c);
}

// The sockets that process pid holds open.
inline int socketCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) ++n;
  }
  return n;
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cv::imread(fixture).empty()) << "missing " << fixture << ": run scripts/fetch-fixtures";
  }
};

}  // namespace
}  // namespace ulmar
