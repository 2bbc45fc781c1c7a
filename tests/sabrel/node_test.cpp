// The classifier node as a real process in the real clip chain: what arrives, the passphrase,
// the motion gate, and its shutdown.

#include "tests/sabrel/node.h"

namespace ulmar {
namespace {


// Runs the full chain. Drumet is given threshold 100 while sabrel alone would measure at 30, so
// the motion on the sink line shows whose comparisons travelled. Six frames give five comparisons,
// one per adjacent pair.
TEST_F(NodeTest, MovingFaceArrivesWithFaceDetectionsAndTheMotionNodesComparisons) {
  // The sink starts first because sabrel needs its address as the sendoff; each start helper
  // blocks until its node logs "Listening on".
  Node sink = startSink();
  Node sabrel = startSabrel(sink.addr());
  // A threshold of its own, so that its comparisons differ from what sabrel would measure.
  Node drumet = startDrumet(sabrel.addr(), {"-threshold", "100"});
  send(drumet.addr(), {"-frames", "6", "-source", "moving-face"});

  // One sink line holding the clip's source name means the clip arrived; on failure sabrel's log
  // is printed, since it is the hop most likely at fault.
  ASSERT_TRUE(sink.proc->waitOut("moving-face", 1, 60s)) << sabrel.proc->err();
  // Only one clip was sent, so the first stdout line of the sink is that clip's line.
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_THAT(line, ::testing::HasSubstr("frames=6 size=512x512x3"));
  EXPECT_THAT(line, ::testing::HasSubstr("comparisons=5"));
  // framesWith collects every N from `N:"label":`, so this requires a frontal-face detection on
  // each of frames 0 to 5.
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(6)) << line;

  // Recomputes locally what drumet measured at threshold 100 over the same six frames shifted 8
  // pixels each.
  const auto motion = expectedMotion(6, 8, 100);
  // Without this difference the next check could not tell drumet's measurement from one sabrel
  // made itself at 30.
  EXPECT_NE(motion, expectedMotion(6, 8, 30));
  EXPECT_EQ(motionOf(line), motion) << line;
  // Sabrel logs the same percent that reaches the sink, and reports that detections were found.
  EXPECT_TRUE(sabrel.proc->waitErr(fmt::format("Forwarding clip with motion={}% (detections: true)", motion)))
      << sabrel.proc->err();
  // SIGTERM on a node that has finished its work must give exit status 0.
  EXPECT_EQ(stop(sabrel), 0);
}

// With no drumet in front, the clip carries no comparisons, so sabrel measures motion itself at
// threshold 30: four frames, three comparisons.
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

// Finds the gate's boundary from the measured motion M. With M = 12, a node started with 13 drops
// the clip and a node started with 12 forwards it, so the gate drops only clips strictly below it.
TEST_F(NodeTest, MotionPercentDropsAClipBelowIt) {
  Node sink = startSink();
  // Motion the node will measure for three frames at its own threshold of 30.
  const auto motion = expectedMotion(3, 8, 30);
  Node sabrel = startSabrel(sink.addr(), {"-motion-percent", std::to_string(motion + 1)});
  send(sabrel.addr(), {"-frames", "3", "-source", "below"});
  // The drop is logged with both the clip's percent and the gate's percent.
  EXPECT_TRUE(sabrel.proc->waitErr(fmt::format("Dropped clip with motion={}% (below {}% threshold)", motion, motion + 1)))
      << sabrel.proc->err();
  // At the threshold itself the clip goes on.
  Node sabrel2 = startSabrel(sink.addr(), {"-motion-percent", std::to_string(motion)});
  send(sabrel2.addr(), {"-frames", "3", "-source", "at"});
  // The quoted form matches the source field itself, not some other text that merely contains
  // "at".
  ASSERT_TRUE(sink.proc->waitOut("\"at\"", 1, 60s)) << sabrel2.proc->err();
  // The "below" clip was already logged as dropped, so its absence here is final rather than a
  // question of timing.
  EXPECT_EQ(countLines(sink.proc->out(), "\"below\""), 0);
  EXPECT_EQ(countLines(sabrel.proc->err(), "Forwarding"), 0);
}

// Chains two nodes: the face node forwards to the eye node, which forwards to the sink. The clip
// must reach the sink carrying both labels.
TEST_F(NodeTest, SecondPassKeepsDetectionsOfOtherLabels) {
  Node sink = startSink();
  Node eyes = startSabrel(sink.addr(), {}, eyeXml);
  Node faces = startSabrel(eyes.addr(), {}, faceXml);
  send(faces.addr(), {"-frames", "3", "-source", "two-passes"});
  ASSERT_TRUE(sink.proc->waitOut("two-passes", 1, 60s)) << faces.proc->err() << eyes.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  // Face detections from the first hop survive the second hop on every frame.
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(3)) << line;
  // Eyes need only appear on some frame; every frame is not required.
  EXPECT_FALSE(framesWith(line, "haarcascade_eye.xml").empty()) << line;
}

// Sender, drumet and sabrel share one passphrase and iteration count. The sink gets the passphrase
// as well, so every hop seals and unseals the clip.
TEST_F(NodeTest, OnePassphraseOnEveryHop) {
  const std::vector<std::string> secret{"-passphrase", "hop secret", "-pbkdf2-iters", "1000"};
  Node sink = startSink({"-passphrase", "hop secret"});
  Node sabrel = startSabrel(sink.addr(), secret);
  Node drumet = startDrumet(sabrel.addr(), secret);
  send(drumet.addr(), join({"-frames", "3", "-source", "sealed"}, secret));
  ASSERT_TRUE(sink.proc->waitOut("sealed", 1, 60s)) << sabrel.proc->err() << sink.proc->err();
  const std::string line = linesOf(sink.proc->out())[0];
  EXPECT_EQ(framesWith(line, "haarcascade_frontalface_default.xml"), allFrames(3)) << line;
  // A matching passphrase on both sides of each hop must produce no error lines.
  EXPECT_EQ(countLines(sabrel.proc->err(), "error"), 0) << sabrel.proc->err();
  // The secret never shows in a log line.
  EXPECT_EQ(countLines(sabrel.proc->err(), "hop secret"), 0);
}

// Nobody listens on the sendoff port. Two clips of two frames each yield 10 per-attempt failure
// lines, 2 "after 6 attempts" lines and 2 drop lines. The node must then still forward once a
// receiver appears.
TEST_F(NodeTest, UnreachableDownstreamCostsEachClipSixAttemptsAndTheNodeGoesOn) {
  // A free port that no process listens on yet.
  const int downPort = freePort();
  const std::string down = loopback(downPort);
  Node sabrel = startSabrel(down);
  send(sabrel.addr(), {"-frames", "2", "-count", "2"});
  // Waits for both drop lines, one per clip sent with -count 2.
  ASSERT_TRUE(sabrel.proc->waitErr("Sendoff to " + down + " failed, clip dropped: ", 2, 60s)) << sabrel.proc->err();
  EXPECT_EQ(countLines(sabrel.proc->err(), "send to " + down + " failed (attempt "), 10);
  EXPECT_EQ(countLines(sabrel.proc->err(), "after 6 attempts"), 2);

  // Once the receiver is there, the next clip reaches it.
  Node sink;
  // The sink takes over the exact port sabrel was pointed at; the port that Node picked by default
  // is overwritten.
  sink.port = downPort;
  sink.proc = std::make_unique<Child>(std::vector<std::string>{program("tools/clip-sink/clip-sink"), "-listen", down},
                                      std::vector{tokenEnv});
  ASSERT_TRUE(sink.proc->waitErr("Listening on"));
  // The earlier failures leave no state behind that would stop this clip from reaching the sink.
  send(sabrel.addr(), {"-frames", "2", "-source", "later"});
  EXPECT_TRUE(sink.proc->waitOut("later", 1, 60s)) << sabrel.proc->err();
  EXPECT_EQ(stop(sabrel), 0);
}


// Sends the clip by hand so that SIGTERM can land halfway through it. The log must order shutdown
// before forwarding before exit, and none of the three drain timeouts may fire.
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
  // Baseline socket count, so that the node's accept of the new connection can be seen in /proc.
  const int socketsBefore = socketCount(sabrel.proc->pid());
  auto c = dialTcp(sabrel.addr(), 10s);
  ASSERT_TRUE(c);
  const std::string tokenLine = "chain-token\n";
  // The auth token goes first, as a line ending in a newline, ahead of the clip bytes.
  ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())));
  // Writing only the first half leaves the node blocked mid-read when the signal comes.
  const std::size_t half = wire.size() / 2;
  ASSERT_TRUE((*c)->write(std::span(wire.data(), half)));
  // Signalled before it has accepted, the node would close its listener on the connection.
  for (int k = 0; k < 3000 && socketCount(sabrel.proc->pid()) <= socketsBefore; ++k) std::this_thread::sleep_for(10ms);
  sabrel.proc->signal(SIGTERM);
  ASSERT_TRUE(sabrel.proc->waitErr("Shutting down..."));
  // Lets the node get into its shutdown before the rest of the clip arrives.
  std::this_thread::sleep_for(300ms);
  // The second half completes the clip; closing the write side marks the end of input.
  ASSERT_TRUE((*c)->write(std::span(wire.data() + half, wire.size() - half)));
  (void)(*c)->closeWrite();

  auto st = sabrel.proc->waitExit(30s);
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  const auto msgs = messages(sabrel.proc->err());
  // Positions in the timestamped messages only; -1 where a message is absent.
  const int down = indexOf(msgs, "Shutting down..."), fwd = indexOf(msgs, "Forwarding clip"),
            bye = indexOf(msgs, "Exiting");
  EXPECT_GT(fwd, down) << sabrel.proc->err();
  EXPECT_GT(bye, fwd) << sabrel.proc->err();
  // "Exiting" must be the very last message.
  EXPECT_EQ(bye, static_cast<int>(msgs.size()) - 1);
  EXPECT_EQ(indexOf(msgs, "Inbound handlers did not drain"), -1);
  EXPECT_EQ(indexOf(msgs, "Classifiers still busy"), -1);
  EXPECT_EQ(indexOf(msgs, "Sendoff still busy"), -1);
  // Two frames were sent, so frames 0 and 1 must both carry faces.
  ASSERT_TRUE(sink.proc->waitOut("in-flight", 1, 30s));
  EXPECT_EQ(framesWith(linesOf(sink.proc->out())[0], "haarcascade_frontalface_default.xml"), allFrames(2));
}

// Makes classification outlast the node's shutdown grace. The node must log that classifiers are
// still busy, close the sendoff anyway, forward nothing and still exit 0.
TEST_F(NodeTest, ClassifierStillBusyAfterItsGraceIsLeftBehind) {
  Node sink = startSink();
  // On one core, however many the host has.
  Node sabrel;
  // taskset -c 0 pins the node to the first CPU, so detection speed does not scale with the host's
  // core count.
  sabrel.proc = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/taskset", "-c", "0", program("sabrel/sabrel"),
                                                                 "-listen", sabrel.addr(), "-sendoff", sink.addr(),
                                                                 "-classifiers", faceXml},
                                        std::vector{tokenEnv});
  ASSERT_TRUE(sabrel.proc->waitErr("Listening on " + sabrel.addr())) << sabrel.proc->err();
  // Grey 1024x1024 frames: far more than 5 s of detection.
  send(sabrel.addr(), {"-frames", "60", "-channels", "1", "-width", "1024", "-height", "1024", "-source", "slow"});
  // send returned once clip-send exited; the pause gives the node time to be inside classification
  // when the signal comes.
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = stop(sabrel, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  // At least 4 s shows the node waited on the busy classifiers instead of exiting at once; under
  // 30 s shows the wait has a limit.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 30s);
  const auto msgs = messages(sabrel.proc->err());
  const int down = indexOf(msgs, "Shutting down..."), busy = indexOf(msgs, "Classifiers still busy; closing sendoff anyway"),
            bye = indexOf(msgs, "Exiting");
  ASSERT_GE(down, 0) << sabrel.proc->err();
  EXPECT_GT(busy, down) << sabrel.proc->err();
  EXPECT_GT(bye, busy) << sabrel.proc->err();
  // The clip was abandoned, so no forwarding may appear.
  EXPECT_EQ(indexOf(msgs, "Forwarding clip"), -1);
  EXPECT_EQ(indexOf(msgs, "Sendoff still busy"), -1);
}

// With the variable empty and a white-space token, start-up passes, but no clip is let in. The
// node logs a decode error and never echoes the sender's token.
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
  // Only checks that the sender exits within 120 s; its status is ignored because it depends on
  // timing.
  EXPECT_TRUE(sender.waitExit(120s));
  EXPECT_TRUE(sabrel.proc->waitErr("decode error from ")) << sabrel.proc->err();
  // The token the sender presented must not appear in the node's log.
  EXPECT_THAT(sabrel.proc->err(), ::testing::Not(::testing::HasSubstr("chain-token")));
  EXPECT_EQ(stop(sabrel), 0);
  EXPECT_EQ(countLines(sabrel.proc->err(), "Forwarding"), 0);
  EXPECT_EQ(countLines(sink.proc->out(), "refused"), 0);
}

// The sendoff address is never dialled because no clip arrives. Shutdown must log exactly
// "Shutting down..." then "Exiting", with nothing in between.
TEST_F(NodeTest, IdleNodeStopsAtOnce) {
  Node sabrel = startSabrel("127.0.0.1:1");
  auto st = stop(sabrel, 15s);
  ASSERT_EQ(st, 0) << sabrel.proc->err();
  const auto msgs = messages(sabrel.proc->err());
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "Shutting down...");
  EXPECT_EQ(msgs.back(), "Exiting");
}

// Sends a clip that encodes but fails validation. Each one is logged as malformed, and the total
// appears in a summary line at shutdown.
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
  // Two separate connections, each with the token line and one bad clip, so the summary must count
  // 2.
  for (int i = 0; i < 2; ++i) {
    auto c = dialTcp(sabrel.addr(), 10s);
    ASSERT_TRUE(c);
    const std::string tokenLine = "chain-token\n";
    ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())));
    ASSERT_TRUE(writeWireClip(**c, bad));
    (void)(*c)->closeWrite();
    // Reading one byte blocks until the node closes its side, so the next connection starts only
    // after this clip was handled.
    std::uint8_t b;
    (void)(*c)->read(std::span(&b, 1));  // until the node closes it
  }
  EXPECT_TRUE(sabrel.proc->waitErr("malformed", 2)) << sabrel.proc->err();
  auto st = stop(sabrel);
  ASSERT_EQ(st, 0);
  // The count is reported only at shutdown, after the per-clip lines.
  EXPECT_TRUE(sabrel.proc->waitErr("Rejected 2 malformed clips from the network")) << sabrel.proc->err();
}

}  // namespace
}  // namespace ulmar
