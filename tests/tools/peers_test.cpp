// The test peers as the other tests and the demo use them: clip-send into clip-sink.

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/token.h"
#include "frame/wire.h"
#include "tests/support/clips.h"
#include "tests/support/child.h"

namespace ulmar::testing {
namespace {

const std::string kClipSend = program("tools/clip-send/clip-send");
const std::string kClipSink = program("tools/clip-sink/clip-sink");
const std::string kToken = "peer-token";

class PeersTest : public ::testing::Test {
 protected:
  void startSink(std::vector<std::string> extra = {}) {
    // Listens on port 0 so the system picks a free port, then reads the real address back from the
    // sink's stderr; sinkAddr must be set this way before send() can reach the sink.
    std::vector<std::string> args = {kClipSink, "-listen=127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    sink = std::make_unique<Child>(args, std::vector<std::string>{"ULMAR_AUTH_TOKEN=" + kToken});
    ASSERT_TRUE(sink->waitErr("Listening on "));
    std::smatch m;
    const std::string err = sink->err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("Listening on (127\\.0\\.0\\.1:[0-9]+)")));
    sinkAddr = m[1].str();
  }
  // Runs clip-send against the running sink with the shared token and waits up to 60 seconds;
  // returns the exit status, or -1 when waitExit gives no status, and copies the sender's stderr
  // into err when one is given.
  int send(std::vector<std::string> extra, std::string* err = nullptr) {
    std::vector<std::string> args = {kClipSend, "-to=" + sinkAddr};
    args.insert(args.end(), extra.begin(), extra.end());
    Child c(args, {"ULMAR_AUTH_TOKEN=" + kToken});
    auto st = c.waitExit(60s);
    if (err != nullptr) *err = c.err();
    return st.value_or(-1);
  }
  // Tests that never started a sink skip this; otherwise SIGTERM must make the sink exit with
  // status 0 within 30 seconds.
  void TearDown() override {
    if (!sink) return;
    sink->signal(SIGTERM);
    EXPECT_EQ(sink->waitExit(30s), std::optional<int>(0));
  }

  std::unique_ptr<Child> sink;
  std::string sinkAddr;
};

TEST_F(PeersTest, SinkPrintsOneLinePerClipThatClipSendMakes) {
  startSink();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Without -width, -height and -channels the size stays 512x512x3, even for a clip of zero
  // frames.
  const std::vector<Case> cases = {
      {{"-source=plain", "-frames=3"}, "clip source=\"plain\" frames=3 size=512x512x3 motion=0% comparisons=0 detections=none"},
      {{"-source=small", "-frames=2", "-width=64", "-height=48", "-channels=1"},
       "clip source=\"small\" frames=2 size=64x48x1 motion=0% comparisons=0 detections=none"},
      {{"-source=bgra", "-frames=1", "-width=20", "-height=10", "-channels=4"},
       "clip source=\"bgra\" frames=1 size=20x10x4 motion=0% comparisons=0 detections=none"},
      {{"-source=empty", "-frames=0"}, "clip source=\"empty\" frames=0 size=512x512x3 motion=0% comparisons=0 detections=none"},
  };
  // n grows with each clip sent and goes to waitOut with the marker, so each round waits on a
  // count that includes the latest clip.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(send(tc.args), 0);
    ++n;
    ASSERT_TRUE(sink->waitOut("clip source=", n));
    EXPECT_THAT(sink->out(), ::testing::HasSubstr(tc.line + "\n"));
  }
  // With -count=3 one run sends three clips whose sources get the suffixes -0, -1 and -2, so the
  // sink must print three lines with that prefix.
  EXPECT_EQ(send({"-source=many", "-frames=1", "-width=8", "-height=8", "-count=3"}), 0);
  ASSERT_TRUE(sink->waitOut("clip source=\"many-", 3));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(sink->out(), ::testing::HasSubstr("clip source=\"many-" + std::to_string(i) + "\""));
}

TEST_F(PeersTest, SinkLineShowsComparisonsAndDetections) {
  // The sink reports motion from the comparisons a clip carries: this one is made by hand.
  startSink();
  // The in-process Send must carry the same token the sink was started with, or the sink refuses
  // it.
  SetAuthToken(kToken);
  Clip c = flatClip({10, 10, 1, 2}, "hand \"made\"");
  // One comparison between the first two frames; the sink turns it into motion=37% and
  // comparisons=1.
  c.Comparisons.push_back(Comparison{c.Guids[0], c.Guids[1], 37, 30});
  auto map = std::make_shared<DetectionMap>();
  (*map)["face.xml"].push_back(Detection{"face.xml", 1, 0, "", Rectangle{{1, 2}, {5, 7}}, 1.0f});
  // Only the second frame has detections, one face.xml rectangle, shown as detections=1 with its
  // corners 1,2,5,7.
  c.Detections = {nullptr, map};
  ASSERT_TRUE(Send(c, sinkAddr).has_value());
  ASSERT_TRUE(sink->waitOut("clip source="));
  // The quotes inside the source name come out escaped with backslashes.
  EXPECT_EQ(sink->out(),
            "clip source=\"hand \\\"made\\\"\" frames=2 size=10x10x1 motion=37% comparisons=1 "
            "detections=1:\"face.xml\":1,2,5,7\n");
}

TEST_F(PeersTest, PassphraseOnBothSidesDecryptsAndAWrongOneIsLogged) {
  startSink({"-passphrase=peer pass"});
  EXPECT_EQ(send({"-source=sealed", "-frames=2", "-width=16", "-height=16", "-passphrase=peer pass",
                  "-pbkdf2-iters=1000"}),
            0);
  EXPECT_TRUE(sink->waitOut("clip source=\"sealed\" frames=2 size=16x16x3"));
  EXPECT_EQ(send({"-source=other", "-frames=2", "-width=16", "-height=16", "-passphrase=other pass",
                  "-pbkdf2-iters=1000"}),
            0);
  // A wrong passphrase still lets the sender exit 0; the sink logs a decrypt error for frame 0 and
  // prints no clip line.
  EXPECT_TRUE(sink->waitErr("Decrypt error (source \"other\"): frame 0: "));
  EXPECT_EQ(countLines(sink->out(), "clip source="), 1);
  // The sink's log must never contain the passphrase text.
  EXPECT_THAT(sink->err(), ::testing::Not(::testing::HasSubstr("pass")));
}

TEST_F(PeersTest, SinkRefusesAWrongToken) {
  startSink();
  std::string err;
  (void)send({"-auth-token=wrong", "-attempts=1", "-frames=1", "-width=8", "-height=8"}, &err);
  EXPECT_TRUE(sink->waitErr(": authenticate: token mismatch"));
  EXPECT_EQ(sink->out(), "");
}

TEST_F(PeersTest, ClipSendFailures) {
  // A loopback address on a free port where nothing listens, so any attempt to dial fails.
  const std::string nobody = loopback(freePort());
  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {{"-to=" + nobody, "/nonexistent/picture.png"}, "cannot read picture \"/nonexistent/picture.png\""},
      {{"-to=" + nobody, "-channels=2"}, "channels must be 1, 3 or 4, got 2"},
      {{"-to=" + nobody, "-attempts=2", "-source=lost", "-frames=1", "-width=8", "-height=8"},
       "clip \"lost\" not sent: send to " + nobody + " failed after 2 attempts: dial "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.errPart);
    std::vector<std::string> args = {kClipSend};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Child c(args, {"ULMAR_AUTH_TOKEN=" + kToken});
    EXPECT_EQ(c.waitExit(30s), std::optional<int>(1));
    EXPECT_THAT(c.err(), ::testing::HasSubstr(tc.errPart));
  }
  // An empty ULMAR_AUTH_TOKEN with no -auth-token counts as no token, and clip-send exits with
  // status 1 before sending.
  Child noToken({kClipSend, "-to=" + nobody}, {"ULMAR_AUTH_TOKEN="});
  EXPECT_EQ(noToken.waitExit(30s), std::optional<int>(1));
  EXPECT_THAT(noToken.err(), ::testing::HasSubstr("authentication required: set -auth-token or ULMAR_AUTH_TOKEN"));
}

}  // namespace
}  // namespace ulmar::testing
