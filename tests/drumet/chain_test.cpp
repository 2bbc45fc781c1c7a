// The motion node between the real test peers: clip-send in front, clip-sink (or a
// downstream inside the test) behind, all on free loopback ports.

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/token.h"
#include "frame/wire.h"
#include "tests/drumet/support.h"
#include "tests/support/child.h"

namespace ulmar::testing {
namespace {

const std::string kDrumet = program("drumet/drumet");
const std::string kClipSend = program("tools/clip-send/clip-send");
const std::string kClipSink = program("tools/clip-sink/clip-sink");
const std::string kToken = "chain-token";

// The address that a child that listens on port 0 reports.
std::string listenedAddr(const Child& c) {
  std::smatch m;
  const std::string err = c.err();
  static const std::regex re("Listening on (127\\.0\\.0\\.1:[0-9]+)");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

class ChainTest : public ::testing::Test {
 protected:
  void startSink(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {kClipSink, "-listen=127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    sink = std::make_unique<Child>(args, std::vector<std::string>{"ULMAR_AUTH_TOKEN=" + kToken});
    ASSERT_TRUE(sink->waitErr("Listening on ")) << sink->err() << " exit " << sink->waitExit(0ms).value_or(-1);
    sinkAddr = listenedAddr(*sink);
    ASSERT_FALSE(sinkAddr.empty());
  }
  void startNode(const std::string& sabrel, std::vector<std::string> extra = {}) {
    nodeAddr = loopback(freePort());
    std::vector<std::string> args = {kDrumet, "-listen=" + nodeAddr, "-sabrel=" + sabrel};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<Child>(args, std::vector<std::string>{"ULMAR_AUTH_TOKEN=" + kToken});
    ASSERT_TRUE(node->waitErr("Listening on " + nodeAddr));
  }
  // clip-send with small frames of the test picture; returns its exit status.
  int send(std::vector<std::string> extra) {
    std::vector<std::string> args = {kClipSend, "-to=" + nodeAddr, "-width=96", "-height=72", "-frames=4"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child c(args, {"ULMAR_AUTH_TOKEN=" + kToken});
    auto st = c.waitExit(60s);
    return st.value_or(-1);
  }
  void stopNode(const std::vector<std::string>& expectTail) {
    node->signal(SIGTERM);
    auto st = node->waitExit(40s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
    const std::string err = node->err();
    std::size_t pos = 0;
    for (const auto& want : expectTail) {
      auto at = err.find(want, pos);
      EXPECT_NE(at, std::string::npos) << want << "\n" << err;
      if (at != std::string::npos) pos = at + want.size();
    }
  }

  void SetUp() override { SetAuthToken(kToken); }

  std::unique_ptr<Child> sink;
  std::unique_ptr<Child> node;
  std::string sinkAddr;
  std::string nodeAddr;
};

TEST_F(ChainTest, ClipWithMotionArrivesWithItsComparisonsAndOneWithoutIsDropped) {
  startSink();
  startNode(sinkAddr);
  EXPECT_EQ(send({"-shift=0", "-source=still"}), 0);
  EXPECT_TRUE(node->waitErr("Dropped no-motion clip (source still)"));
  EXPECT_EQ(send({"-shift=6", "-source=moving"}), 0);
  ASSERT_TRUE(sink->waitOut("clip source=\"moving\"")) << node->err();
  EXPECT_TRUE(node->waitErr("Forwarded clip to sabrel (motion: "));
  const std::string out = sink->out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(
      "clip source=\"moving\" frames=4 size=96x72x3 motion=([0-9]+)% comparisons=3 detections=none\n")))
      << out;
  const int motion = std::stoi(m[1].str());
  EXPECT_GT(motion, 0);
  EXPECT_TRUE(node->waitErr("Forwarded clip to sabrel (motion: " + std::to_string(motion) + "%)"));
  EXPECT_EQ(countLines(out, "clip source="), 1) << out;
  stopNode({"Shutting down...", "Exiting"});
  EXPECT_EQ(countLines(node->err(), "Rejected "), 0);
}

TEST_F(ChainTest, WrongTokenAndMalformedClipAreRefused) {
  startSink();
  startNode(sinkAddr);
  EXPECT_NE(send({"-auth-token=not-the-token", "-attempts=1", "-source=intruder"}), -1);
  EXPECT_TRUE(node->waitErr(": authenticate: token mismatch")) << node->err();
  EXPECT_EQ(countLines(node->err(), "decode error from 127.0.0.1:"), 1);

  // A clip with an impossible channel count, written by hand after the right token.
  Clip bad = greyClip(8, 8, {10}, "bad");
  bad.Channels = 9;
  auto c = dialTcp(nodeAddr, 5s);
  ASSERT_TRUE(c.has_value());
  const std::string peer = (*c)->localAddr();
  ASSERT_TRUE(writeAuthToken(**c).has_value());
  ASSERT_TRUE(writeWireClip(**c, bad).has_value());
  (*c)->close();
  EXPECT_TRUE(node->waitErr("malformed clip rejected from " + peer + " (attempt #1)")) << node->err();

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countLines(sink->out(), "clip source="), 0);
  stopNode({"Shutting down...", "Rejected 1 malformed clips from the network", "Exiting"});
}

TEST_F(ChainTest, SeventeenthConcurrentConnectionIsRefusedUnread) {
  startSink();
  startNode(sinkAddr);
  std::vector<std::unique_ptr<TcpConn>> held;
  for (int i = 0; i < 16; ++i) {
    auto c = dialTcp(nodeAddr, 5s);
    ASSERT_TRUE(c.has_value());
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(300ms);
  auto extra = dialTcp(nodeAddr, 5s);
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(node->waitErr("Rejecting connection from " + (*extra)->localAddr() +
                            ": too many concurrent connections"))
      << node->err();
  ASSERT_TRUE((*extra)->setReadDeadline(std::chrono::steady_clock::now() + 5s).has_value());
  std::uint8_t b[1];
  auto r = (*extra)->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded));

  // One of the sixteen ends; the next connection is served.
  const std::string freed = held[0]->localAddr();
  held[0]->close();
  EXPECT_TRUE(node->waitErr("decode error from " + freed + ": auth handshake read: "));
  EXPECT_EQ(send({"-source=after", "-attempts=1"}), 0);
  EXPECT_TRUE(sink->waitOut("clip source=\"after\"")) << node->err();
  EXPECT_EQ(countLines(node->err(), "Rejecting connection from"), 1);
  held.clear();
  stopNode({"Shutting down...", "Exiting"});
}

TEST_F(ChainTest, OnePassphraseOnEveryHop) {
  startSink({"-passphrase=chain pass"});
  startNode(sinkAddr, {"-passphrase=chain pass", "-pbkdf2-iters=1000"});
  EXPECT_EQ(send({"-passphrase=chain pass", "-pbkdf2-iters=1000", "-source=sealed"}), 0);
  EXPECT_TRUE(sink->waitOut("clip source=\"sealed\" frames=4 size=96x72x3 motion=")) << node->err() << sink->err();
  EXPECT_THAT(sink->out(), ::testing::HasSubstr("comparisons=3"));
  // Sent in clear to a node with a passphrase: it cannot be decrypted there.
  EXPECT_EQ(send({"-source=clear"}), 0);
  EXPECT_TRUE(node->waitErr("Decrypt error: frame 0: "));
  // Sealed to a node without one: its frames cannot be measured.
  stopNode({"Exiting"});
  startNode(sinkAddr);
  EXPECT_EQ(send({"-passphrase=chain pass", "-pbkdf2-iters=1000", "-source=opaque"}), 0);
  EXPECT_TRUE(node->waitErr("CountChangedPixels: pair 0/1: ToMat error: ")) << node->err();
  EXPECT_EQ(countLines(sink->out(), "clip source="), 1);
  stopNode({"Exiting"});
}

TEST_F(ChainTest, BusyDownstreamFillsTheQueueThenTheConnectionLimit) {
  TestSink sabrel;
  sabrel.hold();
  // Takes the one place in the held downstream's accept queue.
  auto filler = dialTcp(sabrel.addr(), 5s);
  ASSERT_TRUE(filler.has_value());
  startNode(sabrel.addr());
  constexpr int kClips = 70;
  // One clip at a time with a pause, so that the node has queued or held each before the next
  // comes: then only the full queue and the connection limit refuse, also on a busy machine.
  for (int i = 0; i < kClips; ++i) {
    (void)Send(greyClip(32, 24, {40, 40}, "bp-" + std::to_string(i)), nodeAddr);
    std::this_thread::sleep_for(20ms);
  }
  // 4 in the workers, 32 queued, 16 held by their connection tasks: the rest is refused.
  ASSERT_TRUE(node->waitErr("Rejecting connection from 127.0.0.1:"));
  const auto refused = [&] { return countLines(node->err(), "Rejecting connection from 127.0.0.1:"); };
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sabrel.count(), 0u);

  filler->reset();
  sabrel.release();
  // Every connection was either refused unread or its clip reaches the downstream.
  EXPECT_TRUE(eventually([&] { return static_cast<int>(sabrel.count()) + refused() == kClips; }, 90s))
      << sabrel.count() << " arrived, " << refused() << " refused\n" << node->err();
  EXPECT_GE(refused(), 1);
  EXPECT_LE(refused(), kClips - 52);
  const std::size_t accepted = static_cast<std::size_t>(kClips - refused());
  EXPECT_TRUE(node->waitErr("Forwarded clip to sabrel (motion: ", static_cast<int>(accepted), 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sabrel.count(), accepted);
  EXPECT_EQ(countLines(node->err(), "clip dropped"), 0);
  stopNode({"Shutting down...", "Exiting"});
}

}  // namespace
}  // namespace ulmar::testing
