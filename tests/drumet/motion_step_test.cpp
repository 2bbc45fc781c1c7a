/*
 * Drives processClip in-process against a TestSink downstream while log::CaptureForTest collects
 * the log, then judges each call by the outcome line it wrote and by what the sink received.
 * kStepLines holds the outcome prefixes, and stepLines lets each call write exactly one of them.
 * The cases cover clips without motion being dropped, clips with motion forwarded with this node's
 * own comparisons, passphrase mismatches, re-encryption of forwarded clips and an unreachable
 * downstream.
 */
#include "drumet/motion_step.h"

#include <string>
#include <vector>

#include <openssl/rand.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/encrypt.h"
#include "frame/token.h"
#include "platform/log.h"
#include "tests/drumet/support.h"
#include "tests/support/child.h"

namespace ulmar::drumet {
namespace {

using namespace ulmar::testing;

// The lines of this step; every clip writes exactly one of them.
const std::vector<std::string> kStepLines = {
    "Decrypt error: ", "CountChangedPixels: pair", "Dropped no-motion clip (source ",
    "Encrypt error: ", "Forward to sabrel failed, clip dropped: ", "Forwarded clip to sabrel (motion: ",
};

// Counts the lines that start with any step prefix; a missing outcome line and a second one both
// break the expected count of 1.
int stepLines(const log::CaptureForTest& cap) {
  int n = 0;
  for (const auto& l : cap.lines())
    for (const auto& p : kStepLines)
      if (l.starts_with(p)) ++n;
  return n;
}

class MotionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAuthToken("step-token");
    // Keys are derived with 1000 iterations by default; the encrypted-output test checks that this
    // default, not the input's count, is what leaves the node.
    SetDefaultPBKDF2Iter(1000);
  }
  log::CaptureForTest cap;
  TestSink sink;
};

TEST_F(MotionStepTest, ClipsWithoutMotionAreDropped) {
  struct Case {
    const char* name;
    Clip clip;
    std::uint8_t threshold;
  };
  // A default Clip given only a source has no frames, so it has no pair to compare.
  Clip empty;
  empty.SourceData = "no-frames";
  // 3071 of 640 × 480 = 307200 pixels is below 1% (3072), and the case at the threshold shows that
  // a difference must exceed the threshold to count.
  const std::vector<Case> cases = {
      {"no frame", empty, 30},
      {"one frame", greyClip(64, 48, {}, "one-frame"), 30},
      {"identical frames", greyClip(64, 48, {0, 0}, "identical"), 30},
      {"threshold 255", greyClip(64, 48, {3072, 3072}, "t255", 255), 255},
      {"3071 of 640x480", greyClip(640, 480, {3071, 100}, "just-below"), 30},
      {"difference equal to the threshold", greyClip(64, 48, {3072}, "at-threshold", 30), 30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // cap keeps lines across cases, so each case clears it to count only its own call.
    cap.clear();
    processClip(tc.clip, sink.addr(), tc.threshold, "");
    EXPECT_TRUE(cap.contains("Dropped no-motion clip (source " + tc.clip.SourceData + ")"))
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(stepLines(cap), 1);
  }
  // The pause gives any forwarded clip time to reach the sink before the empty check.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.count(), 0u);
}

TEST_F(MotionStepTest, ClipsWithMotionAreForwardedWithThisNodesComparisons) {
  struct Case {
    const char* name;
    Clip clip;
    std::uint8_t threshold;
    std::int64_t motion;
    std::vector<std::int64_t> counts;
  };
  // brought carries an unrelated comparison; the output must hold only the two that this node
  // computes.
  Clip brought = greyClip(640, 480, {3072, 10}, "brought");
  brought.Comparisons.push_back(Comparison{frameId(7), frameId(8), 300000, 5});
  // The expected motion is the larger pair's whole percent: 5000 of 100 × 100 is 50, and 3072 of
  // 307200 is 1.
  const std::vector<Case> cases = {
      {"3072 of 640x480", greyClip(640, 480, {3072, 3071}, "at-one-percent"), 30, 1, {3072, 3071}},
      {"threshold 0 counts every difference", greyClip(100, 100, {2500}, "t0", 1), 0, 25, {2500}},
      {"threshold 30 ignores small differences", greyClip(100, 100, {2500, 5000}, "small", 31), 30, 50, {2500, 5000}},
      {"comparisons that came along are replaced", brought, 40, 1, {3072, 10}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cap.clear();
    // Taken per case because the sink keeps the clips of every earlier case.
    const std::size_t before = sink.count();
    processClip(tc.clip, sink.addr(), tc.threshold, "");
    EXPECT_TRUE(cap.contains("Forwarded clip to sabrel (motion: " + std::to_string(tc.motion) + "%)"))
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(stepLines(cap), 1);
    ASSERT_TRUE(eventually([&] { return sink.count() == before + 1; }));
    const Clip got = sink.clips().back();
    EXPECT_EQ(got.SourceData, tc.clip.SourceData);
    EXPECT_EQ(got.PixelMats, tc.clip.PixelMats);
    ASSERT_EQ(got.Comparisons.size(), tc.counts.size());
    // Each adjacent frame pair gets one comparison that names frames i and i+1 and records the
    // threshold used.
    for (std::size_t i = 0; i < tc.counts.size(); ++i) {
      EXPECT_EQ(got.Comparisons[i].PixelsChanged, tc.counts[i]) << i;
      EXPECT_EQ(got.Comparisons[i].Threshold, tc.threshold);
      EXPECT_EQ(got.Comparisons[i].Guid1, tc.clip.Guids[i]);
      EXPECT_EQ(got.Comparisons[i].Guid2, tc.clip.Guids[i + 1]);
    }
  }
}

TEST_F(MotionStepTest, EncryptionMismatchesAreDroppedWithTheirLines) {
  Clip sealed = greyClip(64, 48, {3000, 3000}, "sealed");
  ASSERT_TRUE(Encrypt(sealed, "pass").has_value());
  // A sealed clip at a node without a passphrase is measured as is and fails when the first pair
  // is converted.
  processClip(sealed, sink.addr(), 30, "");
  bool found = false;
  for (const auto& l : cap.lines())
    if (l.starts_with("CountChangedPixels: pair 0/1: ToMat error: ")) found = true;
  EXPECT_TRUE(found) << ::testing::PrintToString(cap.lines());
  EXPECT_EQ(stepLines(cap), 1);

  cap.clear();
  // A plain clip at a node with a passphrase fails decryption at frame 0, before any measuring.
  processClip(greyClip(64, 48, {3000}, "plain"), sink.addr(), 30, "pass");
  ASSERT_EQ(stepLines(cap), 1);
  found = false;
  for (const auto& l : cap.lines())
    if (l.starts_with("Decrypt error: frame 0: ")) found = true;
  EXPECT_TRUE(found) << ::testing::PrintToString(cap.lines());

  cap.clear();
  Clip other = greyClip(64, 48, {3000}, "other-pass");
  ASSERT_TRUE(Encrypt(other, "another passphrase").has_value());
  // Only one outcome line is required here; the test does not fix which failure a wrong passphrase
  // logs.
  processClip(other, sink.addr(), 30, "pass");
  EXPECT_EQ(stepLines(cap), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.count(), 0u);
}

TEST_F(MotionStepTest, EncryptedClipsLeaveInTheClipLevelLayoutWithAFreshSalt) {
  const Clip plain = greyClip(64, 48, {600, 0}, "enc");
  // The clip-level layout, and the per-frame layout that no library operation writes.
  Clip clipLevel = plain;
  // Sealed with 2000 iterations, so the 1000 on the output shows that the clip was sealed again
  // with the default.
  SetDefaultPBKDF2Iter(2000);
  ASSERT_TRUE(Encrypt(clipLevel, "pass").has_value());
  SetDefaultPBKDF2Iter(1000);
  Clip perFrame = plain;
  // Per-frame layout: each frame becomes its own 16-byte salt followed by the GCM output under a
  // key from that salt.
  for (auto& px : perFrame.PixelMats) {
    std::vector<std::uint8_t> salt(16);
    ASSERT_EQ(RAND_bytes(salt.data(), 16), 1);
    auto key = detail::deriveKey("pass", salt, 1000);
    ASSERT_TRUE(key.has_value());
    auto sealed = detail::gcmEncrypt(std::span(px.data(), px.size()), **key);
    ASSERT_TRUE(sealed.has_value());
    std::vector<std::uint8_t> frame(salt);
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    px = Bytes(std::move(frame));
  }
  perFrame.PBKDF2Iter = 1000;

  for (const Clip* in : {&clipLevel, &perFrame}) {
    cap.clear();
    const std::size_t before = sink.count();
    processClip(*in, sink.addr(), 30, "pass");
    // 600 changed pixels of 64 × 48 = 3072 is 19.5%, logged as 19.
    EXPECT_TRUE(cap.contains("Forwarded clip to sabrel (motion: 19%)")) << ::testing::PrintToString(cap.lines());
    ASSERT_TRUE(eventually([&] { return sink.count() == before + 1; }));
    Clip got = sink.clips().back();
    ASSERT_EQ(got.Salt.size(), 16u);
    // The output salt must differ from the input's, so each forward uses a fresh one.
    EXPECT_NE(got.Salt, in->Salt);
    EXPECT_EQ(got.PBKDF2Iter, 1000);
    for (std::size_t i = 0; i < got.PixelMats.size(); ++i)
      EXPECT_EQ(got.PixelMats[i].size(), plain.PixelMats[i].size() + 28) << i;
    ASSERT_EQ(got.Comparisons.size(), 2u);
    EXPECT_EQ(got.Comparisons[0].PixelsChanged, 600);
    ASSERT_TRUE(Decrypt(got, "pass").has_value());
    EXPECT_EQ(got.PixelMats, plain.PixelMats);
  }
}

TEST_F(MotionStepTest, UnreachableSabrelCostsSixAttemptsAndDropsTheClip) {
  const std::string target = loopback(freePort());
  const auto t0 = std::chrono::steady_clock::now();
  processClip(greyClip(64, 48, {3000}, "lost"), target, 30, "");
  const auto took = std::chrono::steady_clock::now() - t0;
  // At least 1.5 s shows that the retries wait between attempts, and 30 s caps the total.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 30s);
  int attempts = 0;
  bool finalLine = false;
  for (const auto& l : cap.lines()) {
    if (l.starts_with("send to " + target + " failed (attempt ")) ++attempts;
    if (l.starts_with("Forward to sabrel failed, clip dropped: send to " + target + " failed after 6 attempts: dial "))
      finalLine = true;
  }
  // Six attempts log five per-attempt failures; the sixth appears only in the final drop line.
  EXPECT_EQ(attempts, 5);
  EXPECT_TRUE(finalLine) << ::testing::PrintToString(cap.lines());
  EXPECT_EQ(stepLines(cap), 1);
}

}  // namespace
}  // namespace ulmar::drumet
