/*
 * Tests the classifier node's clip step, classifyClip, and its two workers. A clip keeps the
 * comparisons it brings or has them measured with threshold 30. The clip is dropped when its
 * highest pair motion is below the given percentage. Otherwise each frame is run through the
 * loaded Haar cascades and the clip is put on a bounded sendoff queue. With a passphrase the step
 * decrypts first and encrypts again with a fresh salt. The fixtures build clips from one
 * photograph, either shifted or blanked, and read back log lines through a capture. classifyWorker
 * drains a clip channel, and sendoffWorker sends queued clips over TCP; each then counts itself
 * off a WaitGroup.
 */
#include "sabrel/classify.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "platform/log.h"
#include "platform/tcp.h"
#include "platform/waitgroup.h"
#include "tests/support/pending.h"

namespace ulmar::sabrel {
namespace {

using namespace std::chrono_literals;

const std::string faceLabel = "haarcascade_frontalface_default.xml";
// Detection maps are keyed by the file name alone, while LoadClassifiers takes the full path.
const std::string faceCascade = "/usr/share/opencv4/haarcascades/" + faceLabel;
// Where the one face of the photograph lies when it is not moved.
const Rectangle faceAt0{{177, 66}, {272, 161}};

const cv::Mat& astronaut() {
  // The photograph is read once and shared; helpers copy or clone it. imread yields an empty Mat
  // when it cannot read the file, and SetUp checks for that.
  static const cv::Mat m = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  return m;
}

Bytes bytesOf(const cv::Mat& m) {
  // A Mat that is not continuous is cloned first, so that its pixels form one block of total() ×
  // elemSize() bytes, for example rows × cols × 3 for 8-bit colour.
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return Bytes::copyOf(c.data, c.total() * c.elemSize());
}

// The photograph moved right by dx pixels, wrapping around.
cv::Mat shifted(int dx) {
  const cv::Mat& p = astronaut();
  // A shift of 0 returns a clone, so that callers never share or change the cached photograph.
  if (dx == 0) return p.clone();
  cv::Mat out(p.rows, p.cols, p.type());
  // For dx = 8, columns 0 to cols−9 move to 8 to cols−1, and the last 8 columns wrap round to 0 to
  // 7.
  p.colRange(0, p.cols - dx).copyTo(out.colRange(dx, p.cols));
  p.colRange(p.cols - dx, p.cols).copyTo(out.colRange(0, dx));
  return out;
}

// A mid-grey frame of the photograph's size and type, on which the face cascade finds nothing.
cv::Mat blank() { return cv::Mat(astronaut().rows, astronaut().cols, astronaut().type(), cv::Scalar(128, 128, 128)); }

// Every frame is described with the photograph's geometry and type, so the Mats passed in must
// match it.
Clip clipOf(const std::vector<cv::Mat>& mats) {
  Clip c;
  c.Width = astronaut().cols;
  c.Height = astronaut().rows;
  c.Types = astronaut().type();
  c.Channels = astronaut().channels();
  c.SourceData = "test";
  for (std::size_t i = 0; i < mats.size(); ++i) {
    c.PixelMats.push_back(bytesOf(mats[i]));
    c.Guids.push_back(Bytes::copyOf("guid-" + std::to_string(i)));
    c.Timestamps.push_back(i);
  }
  return c;
}

// Comparisons as an earlier node would have left them, one per pair.
void giveComparisons(Clip& c, std::vector<std::int64_t> changed, std::uint8_t threshold = 10) {
  // changed holds one entry per frame pair, so a clip of n frames takes n−1 values.
  c.Comparisons.clear();
  for (auto n : changed) c.Comparisons.push_back(Comparison{Bytes::copyOf("a"), Bytes::copyOf("b"), n, threshold});
}

// Widening to int64 before the multiply keeps the pixel count, the base of every motion
// percentage, from overflowing int.
std::int64_t area() { return std::int64_t{astronaut().rows} * astronaut().cols; }

bool hasFace(const DetectionMapPtr& m) {
  if (!m || !m->contains(faceLabel)) return false;
  for (const auto& d : m->at(faceLabel))
    if (d.DetectionRegion.Min.Y > 40 && d.DetectionRegion.Min.Y < 100) return true;
  return false;
}

int linesStartingWith(const log::CaptureForTest& cap, const std::string& prefix) {
  int n = 0;
  for (const auto& l : cap.lines())
    if (l.starts_with(prefix)) ++n;
  return n;
}

class ClassifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A low iteration count makes each key derivation in these tests cheap.
    SetDefaultPBKDF2Iter(1000);
    auto loaded = LoadClassifiers({faceCascade});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The list sits in a static, so the cascades are loaded once for the whole suite.
    classifiers_ = new ClassifierList(std::move(*loaded));
  }
  void SetUp() override {
    ASSERT_FALSE(astronaut().empty()) << "missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures";
  }

  // Runs the step with a sendoff queue of its own; the queued clip, if any.
  std::optional<Clip> run(Clip c, std::int64_t motionPercent = 0, const std::string& pass = "") {
    SendoffChan out(sendoffChanCap);
    classifyClip(std::move(c), out, *classifiers_, motionPercent, pass);
    // Closing the queue after the step makes get return the queued clip and then nullopt instead
    // of blocking.
    out.close();
    auto got = out.get();
    EXPECT_FALSE(out.get().has_value()) << "one clip at most";
    return got;
  }

  static ClassifierList* classifiers_;
  log::CaptureForTest cap_;
};
ClassifierList* ClassifyTest::classifiers_ = nullptr;

TEST_F(ClassifyTest, MotionGate) {
  // One pixel over 4% still rounds down to 4%. For an area of 100000, pct4 = 4001, which is below
  // a 5% threshold, and pct5 = 5001, which reaches it.
  const std::int64_t pct4 = area() * 4 / 100 + 1, pct5 = area() * 5 / 100 + 1;
  struct Case {
    std::vector<std::int64_t> changed;
    std::int64_t motionPercent;
    bool queued;
    std::string line;
  } cases[] = {
      {{0}, 0, true, "Forwarding clip with motion=0% (detections: true)"},
      {{pct4}, 5, false, "Dropped clip with motion=4% (below 5% threshold)"},
      {{pct5}, 5, true, "Forwarding clip with motion=5% (detections: true)"},
      {{pct4, pct5, 0}, 5, true, "Forwarding clip with motion=5% (detections: true)"},
      {{area()}, 100, true, "Forwarding clip with motion=100% (detections: true)"},
      {{area() - 1}, 100, false, "Dropped clip with motion=99% (below 100% threshold)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    cap_.clear();
    // n pair values need n+1 frames. The frames are identical, so every map must hold the face.
    Clip c = clipOf(std::vector<cv::Mat>(tc.changed.size() + 1, astronaut()));
    giveComparisons(c, tc.changed);
    auto got = run(std::move(c), tc.motionPercent);
    EXPECT_EQ(got.has_value(), tc.queued);
    EXPECT_EQ(cap_.lines(), std::vector<std::string>{tc.line});
    if (got) {
      EXPECT_EQ(got->Comparisons.size(), tc.changed.size()) << "comparisons brought are kept";
      ASSERT_EQ(got->Detections.size(), tc.changed.size() + 1);
      for (const auto& m : got->Detections) EXPECT_TRUE(hasFace(m));
    }
  }
}

TEST_F(ClassifyTest, NoOrOneFrame) {
  struct Case {
    std::size_t frames;
    std::int64_t motionPercent;
    std::string line;
  } cases[] = {
      {0, 0, "Forwarding clip with motion=0% (detections: false)"},
      {0, 1, "Dropped clip with motion=0% (below 1% threshold)"},
      {1, 0, "Forwarding clip with motion=0% (detections: true)"},
      {1, 3, "Dropped clip with motion=0% (below 3% threshold)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    cap_.clear();
    auto got = run(clipOf(std::vector<cv::Mat>(tc.frames, astronaut())), tc.motionPercent);
    EXPECT_EQ(cap_.lines(), std::vector<std::string>{tc.line});
    // With fewer than two frames there are no pairs and motion is 0, so only a zero threshold
    // forwards the clip.
    EXPECT_EQ(got.has_value(), tc.motionPercent == 0);
    if (got) {
      EXPECT_TRUE(got->Comparisons.empty());
      ASSERT_EQ(got->Detections.size(), tc.frames);
      if (tc.frames == 1) {
        EXPECT_TRUE(hasFace(got->Detections[0]));
      }
    }
  }
}

TEST_F(ClassifyTest, ClipWithoutComparisonsIsMeasuredWithThreshold30) {
  Clip c = clipOf({shifted(0), shifted(8), shifted(16)});
  Clip expected = c;
  // Measuring a copy with threshold 30 gives the counts the step must produce for a clip that
  // brings no comparisons.
  ASSERT_TRUE(CountChangedPixels(expected, 30));
  auto got = run(std::move(c));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Comparisons.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got->Comparisons[i].Threshold, 30);
    EXPECT_EQ(got->Comparisons[i].PixelsChanged, expected.Comparisons[i].PixelsChanged);
    EXPECT_GT(got->Comparisons[i].PixelsChanged, 0);
  }
  EXPECT_TRUE(cap_.contains(fmt::format("Forwarding clip with motion={}% (detections: true)", GetHighestMotion(expected))));
}

TEST_F(ClassifyTest, ComparisonsBroughtAreNotMeasuredAgain) {
  // Identical frames would measure 0; the comparisons they bring say 50%.
  Clip c = clipOf({astronaut(), astronaut()});
  // The brought threshold 7 and half the area are kept as they are, so motion is 50% and a
  // threshold of 50 passes.
  giveComparisons(c, {area() / 2}, 7);
  auto got = run(std::move(c), 50);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Comparisons.size(), 1u);
  EXPECT_EQ(got->Comparisons[0].PixelsChanged, area() / 2);
  EXPECT_EQ(got->Comparisons[0].Threshold, 7);
}

TEST_F(ClassifyTest, NothingFoundGivesOneEmptyMapPerFrame) {
  auto got = run(clipOf({blank(), blank(), blank()}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Detections.size(), 3u);
  for (const auto& m : got->Detections) {
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
  }
  EXPECT_EQ(cap_.lines(), std::vector<std::string>{"Forwarding clip with motion=0% (detections: false)"});
}

TEST_F(ClassifyTest, EarlierDetectionsOfOtherLabelsSurvive) {
  const Detection other{"other.xml", 1, 0, "", {{1, 2}, {3, 4}}, 1.0f};
  const Detection oldFace{faceLabel, 1, 0, "", {{5, 5}, {9, 9}}, 1.0f};
  Clip c = clipOf({astronaut(), blank()});
  giveComparisons(c, {0});
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"other.xml", {other}}, {faceLabel, {oldFace, oldFace}}}),
                  std::make_shared<DetectionMap>(DetectionMap{{faceLabel, {oldFace}}})};
  // The copy made before the move shares the detection maps, so checking it at the end shows the
  // step did not write through them.
  const Clip callersCopy = c;
  auto got = run(std::move(c));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Detections.size(), 2u);

  // Found again: this pass's hits replace the old ones; other labels stay.
  const auto& m0 = *got->Detections[0];
  EXPECT_EQ(m0.at("other.xml"), std::vector<Detection>{other});
  ASSERT_TRUE(m0.contains(faceLabel));
  EXPECT_THAT(m0.at(faceLabel), ::testing::Contains(::testing::Field(&Detection::DetectionRegion, faceAt0)));
  EXPECT_THAT(m0.at(faceLabel), ::testing::Not(::testing::Contains(oldFace)));
  for (const auto& d : m0.at(faceLabel)) {
    EXPECT_EQ(d.DetectionTitle, faceLabel);
    EXPECT_EQ(d.DetectionMajorVersion, 1u);
    EXPECT_EQ(d.DetectionCertainty, 1.0f);
  }
  // Nothing found on the blank frame: its old entry stays.
  EXPECT_EQ(*got->Detections[1], (DetectionMap{{faceLabel, {oldFace}}}));

  // The step works on its own copy: a copy of the clip kept elsewhere is unchanged.
  EXPECT_EQ(callersCopy.Detections[0]->at(faceLabel), (std::vector<Detection>{oldFace, oldFace}));
  EXPECT_EQ(*callersCopy.Detections[1], (DetectionMap{{faceLabel, {oldFace}}}));
}

TEST_F(ClassifyTest, PassphraseDecryptsAndEncryptsAgain) {
  Clip plain = clipOf({shifted(0), shifted(8)});
  Clip c = plain;
  ASSERT_TRUE(Encrypt(c, "pass word"));
  const Bytes oldSalt = c.Salt;
  auto got = run(c, 0, "pass word");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Salt.size(), saltSize);
  EXPECT_NE(got->Salt, oldSalt) << "a fresh salt";
  EXPECT_EQ(got->PBKDF2Iter, DefaultPBKDF2Iter());
  ASSERT_EQ(got->PixelMats.size(), 2u);
  // Each frame grows by exactly clipEncryptedOverhead when it is sealed again.
  EXPECT_EQ(got->PixelMats[0].size(), plain.PixelMats[0].size() + clipEncryptedOverhead);
  EXPECT_EQ(got->Comparisons.size(), 1u);
  EXPECT_TRUE(hasFace(got->Detections[0]));
  EXPECT_TRUE(hasFace(got->Detections[1]));

  Clip opened = *got;
  // Decrypting with the same passphrase gives back the original pixel bytes.
  ASSERT_TRUE(Decrypt(opened, "pass word"));
  EXPECT_EQ(opened.PixelMats, plain.PixelMats);
}

TEST_F(ClassifyTest, EncryptedClipWithoutPassphraseIsQueuedWithoutNewDetections) {
  Clip c = clipOf({astronaut(), astronaut(), astronaut()});
  ASSERT_TRUE(Encrypt(c, "secret"));
  // Two pairs, each just over 10%, give motion 10%. The brought comparisons are used even though
  // the frames stay sealed.
  giveComparisons(c, {area() / 10 + 1, area() / 10 + 1});
  const auto sealed = c.PixelMats;
  auto got = run(std::move(c), 5);
  ASSERT_TRUE(got);
  // Without a passphrase the sealed frames cannot be converted. Each one logs a line and keeps an
  // empty map, and the clip is still forwarded unchanged.
  EXPECT_EQ(got->PixelMats, sealed);
  ASSERT_EQ(got->Detections.size(), 3u);
  for (const auto& m : got->Detections) {
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
  }
  EXPECT_EQ(linesStartingWith(cap_, "DetectClassifiers: converting frame to Mat: "), 3);
  EXPECT_TRUE(cap_.contains("Forwarding clip with motion=10% (detections: false)"));
}

TEST_F(ClassifyTest, EmptyFrameGetsNoDetectionsOthersAreClassified) {
  Clip c = clipOf({astronaut(), astronaut(), astronaut()});
  // An empty frame fails conversion on its own, and the frames on either side are still
  // classified.
  c.PixelMats[1] = Bytes();
  giveComparisons(c, {0, 0});
  auto got = run(std::move(c));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Detections.size(), 3u);
  EXPECT_TRUE(hasFace(got->Detections[0]));
  ASSERT_TRUE(got->Detections[1]);
  EXPECT_TRUE(got->Detections[1]->empty());
  EXPECT_TRUE(hasFace(got->Detections[2]));
  EXPECT_EQ(linesStartingWith(cap_, "DetectClassifiers: converting frame to Mat: "), 1);
}

TEST_F(ClassifyTest, FailuresDropTheClip) {
  {
    SCOPED_TRACE("wrong passphrase");
    cap_.clear();
    Clip c = clipOf({astronaut(), astronaut()});
    ASSERT_TRUE(Encrypt(c, "right"));
    EXPECT_FALSE(run(std::move(c), 0, "wrong"));
    ASSERT_EQ(cap_.lines().size(), 1u);
    EXPECT_THAT(cap_.lines()[0], ::testing::StartsWith("Decrypt error: "));
  }
  {
    SCOPED_TRACE("a pair that cannot be measured");
    cap_.clear();
    Clip c = clipOf({astronaut(), astronaut(), astronaut()});
    // An empty last frame leaves the second pair unmeasurable. Two lines name it 1/2, and no
    // Forwarding line follows.
    c.PixelMats[2] = Bytes();
    EXPECT_FALSE(run(std::move(c)));
    EXPECT_EQ(linesStartingWith(cap_, "CountChangedPixels: frame pair 1/2: "), 1);
    EXPECT_EQ(linesStartingWith(cap_, "CountChangedPixels: pair 1/2: "), 1);
    EXPECT_EQ(linesStartingWith(cap_, "Forwarding"), 0);
  }
}

TEST_F(ClassifyTest, ClosedSendoffQueueDropsTheClip) {
  SendoffChan out(sendoffChanCap);
  out.close();
  // The Forwarding line is logged before the put, so a closed queue adds a second line instead of
  // replacing the first.
  classifyClip(clipOf({blank()}), out, *classifiers_, 0, "");
  EXPECT_FALSE(out.get());
  ASSERT_EQ(cap_.lines().size(), 2u);
  EXPECT_EQ(cap_.lines()[0], "Forwarding clip with motion=0% (detections: false)");
  EXPECT_THAT(cap_.lines()[1], ::testing::HasSubstr("sendoff queue closed"));
}

TEST_F(ClassifyTest, FullSendoffQueueWaitsUntilTakenOrClosed) {
  SendoffChan out(1);
  // Capacity 1, already filled, so the step's put must block.
  ASSERT_TRUE(out.tryPut(Clip{}));
  std::atomic<bool> returned = false;
  std::thread t([&] {
    classifyClip(clipOf({blank()}), out, *classifiers_, 0, "");
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned) << "waits while the queue is full";
  ASSERT_TRUE(out.get());
  t.join();
  // Taking one clip frees the place, and the step's clip fills it.
  ASSERT_EQ(out.size(), 1u) << "taken into the freed place";

  // Closed while waiting: dropped, and the step returns.
  std::thread t2([&] { classifyClip(clipOf({blank()}), out, *classifiers_, 0, ""); });
  std::this_thread::sleep_for(300ms);
  // Closing the still-full queue ends the blocked put, which logs the drop once.
  out.close();
  t2.join();
  EXPECT_EQ(linesStartingWith(cap_, "Dropped classified clip"), 1);
}

TEST_F(ClassifyTest, WorkerTakesEveryClipThenCountsItselfOff) {
  ClipChan in(8);
  SendoffChan out(8);
  WaitGroup wg;
  for (int i = 0; i < 3; ++i) {
    Clip c = clipOf({blank()});
    c.SourceData = "c" + std::to_string(i);
    ASSERT_TRUE(in.tryPut(std::move(c)));
  }
  in.close();
  wg.add(1);
  // The worker runs on this thread until the closed channel is drained, then calls done; the clips
  // come out in the order they went in.
  classifyWorker(in, out, *classifiers_, 0, "", wg);
  EXPECT_EQ(wg.count(), 0);
  out.close();
  for (int i = 0; i < 3; ++i) {
    auto c = out.get();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SourceData, "c" + std::to_string(i));
  }
}

TEST(SendoffWorker, SendsOneAtATimeInQueueOrder) {
  SetAuthToken("tok");
  // Port 0 lets the system pick a free port, which addr reports.
  auto ln = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::vector<std::string> got;
  // Should a clip not arrive, the listener's close ends the receiver.
  ulmar::testing::Pending receiver(
      [&] {
        for (int i = 0; i < 5; ++i) {
          auto conn = (*ln)->accept();
          if (!conn) return;
          // One clip arrives per connection, and its SourceData is recorded in arrival order.
          HandleClipConn(std::move(*conn), nullptr, [&](Clip c) { got.push_back(c.SourceData); });
        }
      },
      [&] { (*ln)->close(); });
  SendoffChan q(8);
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    Clip c;
    c.SourceData = "clip-" + std::to_string(i);
    sent.push_back(c.SourceData);
    ASSERT_TRUE(q.tryPut(std::move(c)));
  }
  q.close();
  WaitGroup wg;
  wg.add(1);
  sendoffWorker(q, (*ln)->addr(), wg);
  EXPECT_EQ(wg.count(), 0);
  // get waits for the receiver to take all five connections.
  receiver.get();
  EXPECT_EQ(got, sent);
}

TEST(SendoffWorker, FailedSendIsLoggedAndTheNextClipGoesOn) {
  SetAuthToken("tok");
  log::CaptureForTest cap;
  SendoffChan q(8);
  ASSERT_TRUE(q.tryPut(Clip{}));
  ASSERT_TRUE(q.tryPut(Clip{}));
  q.close();
  WaitGroup wg;
  wg.add(1);
  // An address without a port makes every send fail. Each failure is logged, the worker goes on to
  // the next clip, and it still counts itself off.
  sendoffWorker(q, "no-port-here", wg);
  EXPECT_EQ(wg.count(), 0);
  EXPECT_EQ(linesStartingWith(cap, "Sendoff to no-port-here failed, clip dropped: "), 2);
}

TEST(CloseClassifiers, ReleasesEveryCascade) {
  auto loaded = LoadClassifiers({faceCascade, "/usr/share/opencv4/haarcascades/haarcascade_eye.xml"});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  closeClassifiers(*loaded);
  // After closeClassifiers, every entry's cc is null.
  for (const auto& c : *loaded) EXPECT_EQ(c.cc, nullptr);
}

}  // namespace
}  // namespace ulmar::sabrel
