// The classifier node as a real process in the real clip chain:
// clip-send -> drumet -> sabrel -> clip-sink, on free loopback ports.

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

#include "../tools/child.h"
#include "../tools/open_folder.h"
#include "tests/cpu_quota.h"
#include "frame/motion.h"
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

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A program of the chain listening on a free port of its own.
struct Node {
  int port = freePort();
  std::unique_ptr<Child> proc;
  std::string addr() const { return loopback(port); }
};

Node startSink(const std::vector<std::string>& extra = {}) {
  Node n;
  n.proc = std::make_unique<Child>(
      join({program("tools/clip-sink/clip-sink"), "-listen", n.addr()}, extra), std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on")) << n.proc->err();
  return n;
}

Node startSabrel(const std::string& sendoff, const std::vector<std::string>& extra = {},
                 const std::string& pattern = faceXml) {
  Node n;
  n.proc = std::make_unique<Child>(
      join({program("sabrel/sabrel"), "-listen", n.addr(), "-sendoff", sendoff, "-classifiers", pattern}, extra),
      std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on " + n.addr())) << n.proc->err();
  return n;
}

Node startDrumet(const std::string& sabrel, const std::vector<std::string>& extra = {}) {
  Node n;
  n.proc = std::make_unique<Child>(join({program("drumet/drumet"), "-listen", n.addr(), "-sabrel", sabrel}, extra),
                                   std::vector{tokenEnv});
  EXPECT_TRUE(n.proc->waitErr("Listening on " + n.addr())) << n.proc->err();
  return n;
}

// Sends clips of the photograph (moved 8 pixels a frame unless told otherwise) and waits.
void send(const std::string& to, const std::vector<std::string>& extra = {}) {
  Child s(join({program("tools/clip-send/clip-send"), "-to", to}, extra), {tokenEnv});
  auto st = s.waitExit(120s);
  ASSERT_EQ(st, 0) << s.err();
}

// Stops a node with SIGTERM; its exit status.
std::optional<int> stop(Node& n, std::chrono::milliseconds limit = 30s) {
  n.proc->signal(SIGTERM);
  return n.proc->waitExit(limit);
}

std::vector<std::string> linesOf(const std::string& text) {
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
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (auto& l : linesOf(text))
    if (std::regex_search(l, stamp)) out.push_back(std::regex_replace(l, stamp, ""));
  return out;
}

// Position of the first message that starts with prefix, or -1.
int indexOf(const std::vector<std::string>& msgs, const std::string& prefix) {
  for (std::size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// "motion=N%" of a line.
int motionOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(motion=(\d+)%)"))) return -1;
  return std::stoi(m[1]);
}

// The frames of a sink line that carry a detection of label.
std::set<int> framesWith(const std::string& sinkLine, const std::string& label) {
  std::set<int> frames;
  const std::regex re("(\\d+):\"" + label + "\":");
  for (auto it = std::sregex_iterator(sinkLine.begin(), sinkLine.end(), re); it != std::sregex_iterator(); ++it)
    frames.insert(std::stoi((*it)[1]));
  return frames;
}

std::set<int> allFrames(int n) {
  std::set<int> s;
  for (int i = 0; i < n; ++i) s.insert(i);
  return s;
}

// The frames that clip-send makes of the photograph.
Clip framesOf(int frames, int shift) {
  cv::Mat pic = cv::imread(fixture, cv::IMREAD_COLOR);
  Clip c;
  c.Width = pic.cols;
  c.Height = pic.rows;
  c.Channels = 3;
  c.Types = 16;
  for (int i = 0; i < frames; ++i) {
    const int s = (i * shift) % pic.cols;
    cv::Mat out(pic.rows, pic.cols, pic.type());
    if (s == 0) {
      pic.copyTo(out);
    } else {
      pic.colRange(0, pic.cols - s).copyTo(out.colRange(s, pic.cols));
      pic.colRange(pic.cols - s, pic.cols).copyTo(out.colRange(0, s));
    }
    c.PixelMats.push_back(Bytes::copyOf(out.data, out.total() * out.elemSize()));
    c.Guids.push_back(Bytes::copyOf("id" + std::to_string(i)));
    c.Timestamps.push_back(i);
  }
  return c;
}

// Highest motion of those frames, measured with the given threshold.
std::int64_t expectedMotion(int frames, int shift, std::uint8_t threshold) {
  Clip c = framesOf(frames, shift);
  EXPECT_TRUE(CountChangedPixels(c, threshold));
  return GetHighestMotion(c);
}

// The sockets that process pid holds open.
int socketCount(pid_t pid) {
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

TEST_F(NodeTest, MovingFaceArrivesWithFaceDetectionsAndTheMotionNodesComparisons) {
  Node sink = startSink();
  Node sabrel = startSabrel(sink.addr());
  // A threshold of its own, so that its comparisons differ from what sabrel would measure.
  Node drumet = startDrumet(sabrel.addr(), {"-threshold", "100"});
  send(drumet.addr(), {"-frames", "6", "-source", "moving-face"});

  ASSERT_TRUE(sink.proc->waitOut("moving-face", 1, 60s)) << sabrel.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_THAT(line, ::testing::HasSubstr("frames=6 size=512x512x3"));
  EXPECT_THAT(line, ::testing::HasSubstr("comparisons=5"));
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(6)) << line;

  const auto motion = expectedMotion(6, 8, 100);
  EXPECT_NE(motion, expectedMotion(6, 8, 30));
  EXPECT_EQ(motionOf(line), motion) << line;
  EXPECT_TRUE(sabrel.proc->waitErr(fmt::format("Forwarding clip with motion={}% (detections: true)", motion)))
      << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0);
}

TEST_F(NodeTest, ClipStraightFromASenderIsMeasuredWithThreshold30) {
  Node sink = startSink();
  Node sabrel = startSabrel(sink.addr());
  send(sabrel.addr(), {"-frames", "4", "-source", "direct"});
  ASSERT_TRUE(sink.proc->waitOut("direct", 1, 60s)) << sabrel.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_THAT(line, ::testing::HasSubstr("comparisons=3"));
  EXPECT_EQ(motionOf(line), expectedMotion(4, 8, 30)) << line;
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(4)) << line;
}

TEST_F(NodeTest, MotionPercentDropsAClipBelowIt) {
  Node sink = startSink();
  const auto motion = expectedMotion(3, 8, 30);
  Node sabrel = startSabrel(sink.addr(), {"-motion-percent", std::to_string(motion + 1)});
  send(sabrel.addr(), {"-frames", "3", "-source", "below"});
  EXPECT_TRUE(sabrel.proc->waitErr(fmt::format("Dropped clip with motion={}% (below {}% threshold)", motion, motion + 1)))
      << sabrel.proc->err();
  // At the threshold itself the clip goes on.
  Node sabrel2 = startSabrel(sink.addr(), {"-motion-percent", std::to_string(motion)});
  send(sabrel2.addr(), {"-frames", "3", "-source", "at"});
  ASSERT_TRUE(sink.proc->waitOut("\"at\"", 1, 60s)) << sabrel2.proc->err();
  EXPECT_EQ(countLines(sink.proc->out(), "\"below\""), 0);
  EXPECT_EQ(countLines(sabrel.proc->err(), "Forwarding"), 0);
}

TEST_F(NodeTest, SecondPassKeepsDetectionsOfOtherLabels) {
  Node sink = startSink();
  Node eyes = startSabrel(sink.addr(), {}, eyeXml);
  Node faces = startSabrel(eyes.addr(), {}, faceXml);
  send(faces.addr(), {"-frames", "3", "-source", "two-passes"});
  ASSERT_TRUE(sink.proc->waitOut("two-passes", 1, 60s)) << faces.proc->err() << eyes.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(3)) << line;
  EXPECT_FALSE(framesWith(line, "haarcascade_eye.xml").empty()) << line;
}

TEST_F(NodeTest, OnePassphraseOnEveryHop) {
  const std::vector<std::string> secret{"-passphrase", "hop secret", "-pbkdf2-iters", "1000"};
  Node sink = startSink({"-passphrase", "hop secret"});
  Node sabrel = startSabrel(sink.addr(), secret);
  Node drumet = startDrumet(sabrel.addr(), secret);
  send(drumet.addr(), join({"-frames", "3", "-source", "sealed"}, secret));
  ASSERT_TRUE(sink.proc->waitOut("sealed", 1, 60s)) << sabrel.proc->err() << sink.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(3)) << line;
  EXPECT_EQ(countLines(sabrel.proc->err(), "error"), 0) << sabrel.proc->err();
  // The secret never shows in a log line.
  EXPECT_EQ(countLines(sabrel.proc->err(), "hop secret"), 0);
}

TEST_F(NodeTest, UnreachableDownstreamCostsEachClipSixAttemptsAndTheNodeGoesOn) {
  const int downPort = freePort();
  const std::string down = loopback(downPort);
  Node sabrel = startSabrel(down);
  send(sabrel.addr(), {"-frames", "2", "-count", "2"});
  ASSERT_TRUE(sabrel.proc->waitErr("Sendoff to " + down + " failed, clip dropped: ", 2, 60s)) << sabrel.proc->err();
  EXPECT_EQ(countLines(sabrel.proc->err(), "send to " + down + " failed (attempt "), 10);
  EXPECT_EQ(countLines(sabrel.proc->err(), "after 6 attempts"), 2);

  // Once the receiver is there, the next clip reaches it.
  Node sink;
  sink.port = downPort;
  sink.proc = std::make_unique<Child>(std::vector<std::string>{program("tools/clip-sink/clip-sink"), "-listen", down},
                                      std::vector{tokenEnv});
  ASSERT_TRUE(sink.proc->waitErr("Listening on"));
  send(sabrel.addr(), {"-frames", "2", "-source", "later"});
  EXPECT_TRUE(sink.proc->waitOut("later", 1, 60s)) << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0);
}

TEST_F(NodeTest, ClipThatExhaustsMemoryCostsThatClipOnly) {
  // Under this address-space limit, sealing and sending a full-HD clip again runs out of
  // memory; the node drops that clip and goes on with the next one.
  const std::vector<std::string> secret{"-passphrase", "pw", "-pbkdf2-iters", "1000"};
  Node sink = startSink({"-passphrase", "pw"});
  Node sabrel;
  sabrel.proc = std::make_unique<Child>(
      join({"/usr/bin/prlimit", "--as=800000000", program("sabrel/sabrel"), "-listen", sabrel.addr(), "-sendoff",
            sink.addr(), "-classifiers", faceXml},
           secret),
      std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  send(sabrel.addr(), join({"-frames", "8", "-width", "1920", "-height", "1080", "-source", "full-hd"}, secret));
  const std::string dropped = "Dropped clip (source full-hd): std::bad_alloc";
  // Where the memory runs out depends on how the node's allocator holds it: a node that
  // had enough passes the clip on, which is sound too.
  const auto settled = [&] {
    return countLines(sabrel.proc->err(), dropped) + countLines(sink.proc->out(), "full-hd") > 0;
  };
  for (auto until = std::chrono::steady_clock::now() + 120s; !settled() && std::chrono::steady_clock::now() < until;) {
    if (auto st = sabrel.proc->waitExit(0ms)) FAIL() << "sabrel ended with status " << *st << "\n" << sabrel.proc->err();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled()) << sabrel.proc->err();
  if (countLines(sabrel.proc->err(), dropped) == 0) std::cerr << "the full-HD clip fitted: " << sabrel.proc->err();

  send(sabrel.addr(), join({"-frames", "3", "-source", "next"}, secret));
  EXPECT_TRUE(sink.proc->waitOut("\"next\"", 1, 60s)) << sabrel.proc->err();
  EXPECT_FALSE(sabrel.proc->waitExit(0ms).has_value()) << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0) << sabrel.proc->err();
}

// Writes the token line and the first half of clp's wire clip; the rest is for later.
std::unique_ptr<TcpConn> sendHalf(const std::string& addr, const Clip& clp, std::vector<std::uint8_t>& wire) {
  VectorWriter w(wire);
  EXPECT_TRUE(writeWireClip(w, clp));
  auto c = dialTcp(addr, 10s);
  if (!c) return nullptr;
  const std::string tokenLine = "chain-token\n";
  EXPECT_TRUE((*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())));
  EXPECT_TRUE((*c)->write(std::span(wire.data(), wire.size() / 2)));
  return std::move(*c);
}

// As a user of its own (root is not held to the limit) under a process limit, every thread
// of the node counts: a limit costs neither the node nor a clip, since the worker that holds
// a clip runs its detections itself when no detection thread can start.
TEST_F(NodeTest, ProcessLimitCostsAClipNotTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sabrel as another user";
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  // A user no other run shares, and a copy of the node it can reach: the build tree may sit
  // in a folder closed to other users.
  const uid_t uid = 210000 + static_cast<uid_t>(::getpid() % 10000);
  const testing::OpenFolder dir;
  const std::string exe = dir.copy("sabrel/sabrel");

  Node sink = startSink();
  Node sabrel;
  // Room for the node's own tasks and a few threads more, fewer than a detection thread per core.
  const int limit = 16;
  sabrel.proc = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit),
                               "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--clear-groups", exe, "-listen",
                               sabrel.addr(), "-sendoff", sink.addr(), "-classifiers", faceXml},
      std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  const pid_t pid = sabrel.proc->pid();
  const auto alive = [&] { return !sabrel.proc->waitExit(0ms).has_value(); };
  const int idle = settledThreadCount(pid);

  send(sabrel.addr(), {"-frames", "3", "-source", "first"});
  ASSERT_TRUE(sink.proc->waitOut("\"first\"", 1, 60s)) << sabrel.proc->err();
  EXPECT_EQ(framesWith(linesOf(sink.proc->out())[0], "haarcascade_frontalface_default.xml"), allFrames(3));
  ASSERT_TRUE(alive()) << sabrel.proc->err();

  // The threads that detected are gone once idle, and leave their room to connections.
  for (int k = 0; k < 300 && threadCount(pid) > idle; ++k) std::this_thread::sleep_for(100ms);
  ASSERT_LE(threadCount(pid), idle);

  // A clip whose connection task started, after which the user's other processes take
  // every place the limit leaves, also the one of that task once it ends.
  Clip starved = framesOf(3, 8);
  starved.SourceData = "starved";
  std::vector<std::uint8_t> wire;
  auto c = sendHalf(sabrel.addr(), starved, wire);
  ASSERT_TRUE(c);
  for (int k = 0; k < 300 && threadCount(pid) <= idle; ++k) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(threadCount(pid), idle + 1);
  std::vector<std::unique_ptr<Child>> others;
  for (int k = 0; k < limit - idle; ++k)
    others.push_back(std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
        "/usr/bin/sleep", "600"}));
  for (auto& o : others) ASSERT_FALSE(o->waitExit(200ms).has_value()) << o->err();
  ASSERT_TRUE(c->write(std::span(wire.data() + wire.size() / 2, wire.size() - wire.size() / 2)));
  (void)c->closeWrite();
  ASSERT_TRUE(sink.proc->waitOut("\"starved\"", 1, 60s)) << sabrel.proc->err();
  EXPECT_EQ(framesWith(linesOf(sink.proc->out())[1], "haarcascade_frontalface_default.xml"), allFrames(3));
  EXPECT_EQ(countLines(sabrel.proc->err(), "Dropped clip"), 0) << sabrel.proc->err();
  ASSERT_TRUE(alive()) << sabrel.proc->err();

  // With room again, the node goes on.
  for (auto& o : others) {
    o->signal(SIGKILL);
    (void)o->waitExit(10s);
  }
  send(sabrel.addr(), {"-frames", "3", "-source", "later"});
  ASSERT_TRUE(sink.proc->waitOut("\"later\"", 1, 60s)) << sabrel.proc->err();
  EXPECT_EQ(countLines(sink.proc->out(), "\"starved\""), 1);
  EXPECT_EQ(countLines(sabrel.proc->err(), "terminate called"), 0) << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0) << sabrel.proc->err();
}

// The detection threads of process pid at this moment.
int detectionThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "detect") ++n;
  }
  return n;
}

// A container's CPU quota bounds the detection threads as the affinity mask does, and a node
// with clips waiting uses all it may.
TEST_F(NodeTest, DetectionThreadsFollowTheCpuQuota) {
  cpu_quota::Group quota(2);
  if (!quota.ok()) GTEST_SKIP() << "no cgroup of our own can be made here";
  Node sink = startSink();
  Node sabrel;
  // The shell enters the group before it becomes the node, so that the node starts inside.
  sabrel.proc = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", quota.procsFile(),
                               program("sabrel/sabrel"), "-listen", sabrel.addr(), "-sendoff", sink.addr(),
                               "-classifiers", faceXml},
      std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  const pid_t pid = sabrel.proc->pid();
  std::jthread sender([&] { send(sabrel.addr(), {"-frames", "10", "-count", "4", "-source", "quota"}); });
  int most = 0;
  for (int k = 0; k < 6000 && countLines(sink.proc->out(), "\"quota-") < 4; ++k) {
    most = std::max(most, detectionThreads(pid));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(countLines(sink.proc->out(), "\"quota-"), 4) << sabrel.proc->err();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(stop(sabrel), 0) << sabrel.proc->err();
}

// A v1 memory group of the test's own with a limit, where the machine lets us make one.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t limit)
      : dir_("/sys/fs/cgroup/memory/ulmar-test-mem-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) {
      dir_.clear();
      return;
    }
    ok_ = static_cast<bool>((std::ofstream(dir_ + "/memory.limit_in_bytes") << limit).flush());
  }
  ~MemoryGroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }

 private:
  static inline int next_ = 0;
  std::string dir_;
  bool ok_ = false;
};

// Under a container's memory limit the detections share what fits: four large frames sent at
// once all arrive with their hits, and a frame whose detection cannot fit even alone costs its
// hits and a line, never the node.
TEST_F(NodeTest, DetectionsFitAMemoryLimit) {
  MemoryGroup group(512ull << 20);
  if (!group.ok()) GTEST_SKIP() << "no memory group of our own can be made here";
  Node sink = startSink();
  Node sabrel;
  sabrel.proc = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group.procsFile(),
                               program("sabrel/sabrel"), "-listen", sabrel.addr(), "-sendoff", sink.addr(),
                               "-classifiers", faceXml},
      std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  const auto alive = [&] { return !sabrel.proc->waitExit(0ms).has_value(); };
  // Four detections at once would take some 1 GB.
  send(sabrel.addr(), {"-frames", "1", "-width", "2048", "-height", "2048", "-channels", "1", "-count", "4",
                       "-source", "large"});
  for (int k = 0; k < 1800 && countLines(sink.proc->out(), "\"large-") < 4 && alive(); ++k)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(alive()) << "killed under the limit\n" << sabrel.proc->err();
  const auto got = linesOf(sink.proc->out());
  ASSERT_EQ(countLines(sink.proc->out(), "\"large-"), 4) << sabrel.proc->err();
  for (const auto& l : got)
    if (l.find("\"large-") != std::string::npos) EXPECT_THAT(l, ::testing::HasSubstr("haarcascade_frontalface")) << l;
  EXPECT_EQ(countLines(sabrel.proc->err(), "DetectClassifiers"), 0) << sabrel.proc->err();

  // The smallest scale of 8192x8192 alone needs more than the node may give one detection.
  send(sabrel.addr(), {"-frames", "1", "-width", "8192", "-height", "8192", "-channels", "1", "-source", "huge"});
  ASSERT_TRUE(sink.proc->waitOut("\"huge\"", 1, 180s)) << sabrel.proc->err();
  ASSERT_TRUE(alive()) << sabrel.proc->err();
  EXPECT_THAT(linesOf(sink.proc->out()).back(), ::testing::HasSubstr("detections=none"));
  EXPECT_EQ(countLines(sabrel.proc->err(), "DetectClassifiers: haarcascade_frontalface_default.xml: "), 1)
      << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0) << sabrel.proc->err();
}

TEST_F(NodeTest, SigtermWithAClipInFlightFollowsTheThreeStages) {
  Node sink = startSink();
  Node sabrel = startSabrel(sink.addr());
  // The test is the sender, and the signal comes while the clip is still arriving: the node
  // takes it in (stage 1), classifies it (stage 2) and sends it on (stage 3) before it exits.
  Clip clp = framesOf(2, 8);
  clp.SourceData = "in-flight";
  std::vector<std::uint8_t> wire;
  VectorWriter w(wire);
  ASSERT_TRUE(writeWireClip(w, clp));
  const int socketsBefore = socketCount(sabrel.proc->pid());
  auto c = dialTcp(sabrel.addr(), 10s);
  ASSERT_TRUE(c);
  const std::string tokenLine = "chain-token\n";
  ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())));
  const std::size_t half = wire.size() / 2;
  ASSERT_TRUE((*c)->write(std::span(wire.data(), half)));
  // Signalled before it has accepted, the node would close its listener on the connection.
  for (int k = 0; k < 3000 && socketCount(sabrel.proc->pid()) <= socketsBefore; ++k) std::this_thread::sleep_for(10ms);
  sabrel.proc->signal(SIGTERM);
  ASSERT_TRUE(sabrel.proc->waitErr("Shutting down..."));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*c)->write(std::span(wire.data() + half, wire.size() - half)));
  (void)(*c)->closeWrite();

  auto st = sabrel.proc->waitExit(30s);
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  const auto msgs = messages(sabrel.proc->err());
  const int down = indexOf(msgs, "Shutting down..."), fwd = indexOf(msgs, "Forwarding clip"),
            bye = indexOf(msgs, "Exiting");
  EXPECT_GT(fwd, down) << sabrel.proc->err();
  EXPECT_GT(bye, fwd) << sabrel.proc->err();
  EXPECT_EQ(bye, static_cast<int>(msgs.size()) - 1);
  EXPECT_EQ(indexOf(msgs, "Inbound handlers did not drain"), -1);
  EXPECT_EQ(indexOf(msgs, "Classifiers still busy"), -1);
  EXPECT_EQ(indexOf(msgs, "Sendoff still busy"), -1);
  ASSERT_TRUE(sink.proc->waitOut("in-flight", 1, 30s));
  EXPECT_EQ(framesWith(linesOf(sink.proc->out())[0], "haarcascade_frontalface_default.xml"), allFrames(2));
}

TEST_F(NodeTest, ClassifierStillBusyAfterItsGraceIsLeftBehind) {
  Node sink = startSink();
  // On one core, however many the host has.
  Node sabrel;
  sabrel.proc = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/taskset", "-c", "0", program("sabrel/sabrel"),
                                                                 "-listen", sabrel.addr(), "-sendoff", sink.addr(),
                                                                 "-classifiers", faceXml},
                                        std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  // Grey 1024x1024 frames: far more than 5 s of detection.
  send(sabrel.addr(), {"-frames", "60", "-channels", "1", "-width", "1024", "-height", "1024", "-source", "slow"});
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = stop(sabrel, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 30s);
  const auto msgs = messages(sabrel.proc->err());
  const int down = indexOf(msgs, "Shutting down..."), busy = indexOf(msgs, "Classifiers still busy; closing sendoff anyway"),
            bye = indexOf(msgs, "Exiting");
  ASSERT_GE(down, 0) << sabrel.proc->err();
  EXPECT_GT(busy, down) << sabrel.proc->err();
  EXPECT_GT(bye, busy) << sabrel.proc->err();
  EXPECT_EQ(indexOf(msgs, "Forwarding clip"), -1);
  EXPECT_EQ(indexOf(msgs, "Sendoff still busy"), -1);
}

TEST_F(NodeTest, WhiteSpaceTokenStartsButRefusesEveryClip) {
  Node sink = startSink();
  Node sabrel;
  sabrel.proc = std::make_unique<Child>(
      std::vector<std::string>{program("sabrel/sabrel"), "-listen", sabrel.addr(), "-sendoff", sink.addr(),
                               "-classifiers", faceXml, "-auth-token", " \t "},
      std::vector<std::string>{"ULMAR_AUTH_TOKEN="});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  // The sender's token is right for the chain, but the node holds none: it takes nothing in.
  // Whether the sender sees the refusal (a reset while it still writes) depends on timing.
  Child sender({program("tools/clip-send/clip-send"), "-to", sabrel.addr(), "-frames", "2", "-source", "refused",
                "-attempts", "1"},
               {tokenEnv});
  EXPECT_TRUE(sender.waitExit(120s));
  EXPECT_TRUE(sabrel.proc->waitErr("decode error from ")) << sabrel.proc->err();
  EXPECT_THAT(sabrel.proc->err(), ::testing::Not(::testing::HasSubstr("chain-token")));
  EXPECT_EQ(stop(sabrel), 0);
  EXPECT_EQ(countLines(sabrel.proc->err(), "Forwarding"), 0);
  EXPECT_EQ(countLines(sink.proc->out(), "refused"), 0);
}

TEST_F(NodeTest, IdleNodeStopsAtOnce) {
  Node sabrel = startSabrel("127.0.0.1:1");
  auto st = stop(sabrel, 15s);
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  const auto msgs = messages(sabrel.proc->err());
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "Shutting down...");
  EXPECT_EQ(msgs.back(), "Exiting");
}

TEST_F(NodeTest, MalformedClipsAreCountedAtShutdown) {
  Node sabrel = startSabrel("127.0.0.1:1");
  // Well encoded, but a frame of width 0 fails validation.
  Clip bad;
  bad.PixelMats = {Bytes::copyOf("xyz")};
  bad.Guids = {Bytes::copyOf("id")};
  bad.Timestamps = {1};
  bad.Height = 1;
  bad.Channels = 3;
  bad.Types = 16;
  for (int i = 0; i < 2; ++i) {
    auto c = dialTcp(sabrel.addr(), 10s);
    ASSERT_TRUE(c);
    const std::string tokenLine = "chain-token\n";
    ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())));
    ASSERT_TRUE(writeWireClip(**c, bad));
    (void)(*c)->closeWrite();
    std::uint8_t b;
    (void)(*c)->read(std::span(&b, 1));  // until the node closes it
  }
  EXPECT_TRUE(sabrel.proc->waitErr("malformed", 2)) << sabrel.proc->err();
  auto st = stop(sabrel);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(sabrel.proc->waitErr("Rejected 2 malformed clips from the network")) << sabrel.proc->err();
}

}  // namespace
}  // namespace ulmar
