// The classifier node as a real process within the limits a host or a container sets: memory
// that runs out, processes it may not start, a CPU quota, a memory limit.

#include "tests/support/cgroup.h"
#include "tests/sabrel/node.h"

namespace ulmar {
namespace {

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

// The node with the face cascade, started inside the cgroup whose procs file is given: the
// shell enters the group before it becomes the node, so that the node starts inside.
Node startSabrelInGroup(const std::string& procsFile, const std::string& sendoff) {
  Node sabrel;
  sabrel.proc = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", procsFile,
                               program("sabrel/sabrel"), "-listen", sabrel.addr(), "-sendoff", sendoff,
                               "-classifiers", faceXml},
      std::vector{tokenEnv});
  return sabrel;
}

// A container's CPU quota bounds the detection threads as the affinity mask does, and a node
// with clips waiting uses all it may.
TEST_F(NodeTest, DetectionThreadsFollowTheCpuQuota) {
  testing::Cgroup quota(testing::CpuQuota{2});
  if (!quota.ok()) GTEST_SKIP() << "no cgroup of our own can be made here";
  Node sink = startSink();
  Node sabrel = startSabrelInGroup(quota.procsFile(), sink.addr());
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

// Under a container's memory limit the detections share what fits: four large frames sent at
// once all arrive with their hits, and a frame whose detection cannot fit even alone costs its
// hits and a line, never the node.
TEST_F(NodeTest, DetectionsFitAMemoryLimit) {
  testing::Cgroup group(testing::MemoryLimit{512ull << 20});
  if (!group.ok()) GTEST_SKIP() << "no memory group of our own can be made here";
  Node sink = startSink();
  Node sabrel = startSabrelInGroup(group.procsFile(), sink.addr());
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
  for (const auto& l : got) {
    if (l.find("\"large-") != std::string::npos) {
      EXPECT_THAT(l, ::testing::HasSubstr("haarcascade_frontalface")) << l;
    }
  }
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

}  // namespace
}  // namespace ulmar
