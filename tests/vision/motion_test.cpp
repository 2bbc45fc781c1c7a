/*
 * Tests CountChangedPixels, which replaces a Clip's Comparisons with one entry per adjacent pair
 * of frames: both frame ids, the count of pixels whose grey difference exceeds the threshold, and
 * the threshold. It also tests compareTo and GetHighestMotion. Clips are built from pieces of the
 * photograph turned into raw bytes. Failures are checked both in the returned error and in the
 * captured log. The error joins per-pair parts with newlines and keeps each part's chain of
 * causes, and the log holds one line per failed pair.
 */
#include "vision/motion.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/mat.h"
#include "platform/log.h"

namespace ulmar {
namespace {

// The photograph, BGR, 512x512; scripts/fetch-fixtures puts it in place.
const cv::Mat& astronaut() {
  // Read once and kept for every test; it is empty when the file is missing, which SetUp reports.
  static const cv::Mat m = cv::imread(ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png", cv::IMREAD_COLOR);
  return m;
}

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(astronaut().empty()) << "missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures";
  }
};

Bytes bytesOf(const cv::Mat& m) {
  // Pieces cut from a larger image are not continuous, so they are cloned to give rows with no
  // gaps between them.
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return Bytes::copyOf(c.data, c.total() * c.elemSize());
}

Bytes guid(int i) { return Bytes::copyOf("guid-" + std::to_string(i)); }

// A clip of the given matrices, all of one size and type, with ids guid-0, guid-1, ...
Clip clipOf(const std::vector<cv::Mat>& mats) {
  Clip c;
  for (std::size_t i = 0; i < mats.size(); ++i) {
    // Frame i gets id guid-i and timestamp i.
    c.PixelMats.push_back(bytesOf(mats[i]));
    c.Guids.push_back(guid(static_cast<int>(i)));
    c.Timestamps.push_back(i);
  }
  // An empty list leaves width, height, type and channels at their defaults.
  if (!mats.empty()) {
    c.Width = mats[0].cols;
    c.Height = mats[0].rows;
    c.Types = mats[0].type();
    c.Channels = mats[0].channels();
  }
  return c;
}

// A 160x120 piece of the photograph at (x, y).
cv::Mat piece(const cv::Mat& src, int x, int y, int w = 160, int h = 120) { return src(cv::Rect(x, y, w, h)).clone(); }

cv::Mat greyAstronaut() {
  cv::Mat g;
  cv::cvtColor(astronaut(), g, cv::COLOR_BGR2GRAY);
  return g;
}

// Every sample inside r moved by exactly d (up, or down where up would clip).
cv::Mat changedBy(const cv::Mat& src, const cv::Rect& r, int d) {
  cv::Mat out = src.clone();
  for (int y = r.y; y < r.y + r.height; ++y) {
    auto* row = out.ptr<std::uint8_t>(y);
    for (int x = r.x * out.channels(); x < (r.x + r.width) * out.channels(); ++x)
      row[x] = static_cast<std::uint8_t>(row[x] + d <= 255 ? row[x] + d : row[x] - d);
  }
  return out;
}

// Pixels of two one-channel images whose difference exceeds t, counted by hand.
std::int64_t countAbove(const cv::Mat& a, const cv::Mat& b, int t) {
  // The reference count, one pixel at a time, that CountChangedPixels must match.
  std::int64_t n = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x)
      if (std::abs(int(a.at<std::uint8_t>(y, x)) - int(b.at<std::uint8_t>(y, x))) > t) ++n;
  return n;
}

cv::Mat threeOf(const cv::Mat& grey) {
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, out);
  return out;
}

// Zero or one frame gives no pairs: the call succeeds, stale comparisons are cleared, nothing is
// logged and the highest motion is 0.
TEST_F(MotionTest, NoOrOneFrameLeavesNoComparisons) {
  Clip empty;
  empty.Comparisons.push_back({guid(0), guid(1), 5, 30});
  Clip one = clipOf({piece(astronaut(), 0, 0)});
  one.Comparisons.push_back({guid(0), guid(1), 5, 30});
  for (Clip* c : {&empty, &one}) {
    log::CaptureForTest logs;
    EXPECT_TRUE(CountChangedPixels(*c, 30).has_value());
    EXPECT_TRUE(c->Comparisons.empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(GetHighestMotion(*c), 0);
  }
}

TEST_F(MotionTest, IdenticalFramesRecordZero) {
  cv::Mat p = piece(astronaut(), 100, 50);
  Clip c = clipOf({p, p});
  c.Comparisons.push_back({guid(7), guid(8), 99, 1});  // replaced, never kept
  ASSERT_TRUE(CountChangedPixels(c, 0).has_value());
  ASSERT_EQ(c.Comparisons.size(), 1u);
  // Ids come from the clip's first two frames; with nothing changed even threshold 0 counts no
  // pixel, since only a difference above the threshold counts.
  EXPECT_EQ(c.Comparisons[0], (Comparison{guid(0), guid(1), 0, 0}));
}

TEST_F(MotionTest, ThresholdIsStrictlyExceeded) {
  const cv::Rect region(20, 10, 50, 40);  // 2000 pixels whose grey difference is exactly 30
  cv::Mat p = piece(astronaut(), 180, 60);
  for (const cv::Mat& base : {p, piece(greyAstronaut(), 180, 60)}) {
    cv::Mat q = changedBy(base, region, 30);
    struct Case {
      int threshold;
      std::int64_t want;
    };
    // 2000 pixels differ by exactly 30, so they count at thresholds 0 and 29 but not at 30 or
    // above.
    for (const auto& tc : std::vector<Case>{{0, 2000}, {29, 2000}, {30, 0}, {31, 0}, {255, 0}}) {
      Clip c = clipOf({base, q});
      ASSERT_TRUE(CountChangedPixels(c, static_cast<std::uint8_t>(tc.threshold)).has_value());
      ASSERT_EQ(c.Comparisons.size(), 1u);
      EXPECT_EQ(c.Comparisons[0].PixelsChanged, tc.want)
          << base.channels() << " channels, threshold " << tc.threshold;
      EXPECT_EQ(c.Comparisons[0].Threshold, tc.threshold);
    }
  }
}

TEST_F(MotionTest, ShiftedPictureCountsEveryChangedPixel) {
  // One-channel frames are their own grey image; three equal channels give the same grey.
  cv::Mat g = greyAstronaut();
  // f1 is shifted one column from f0, and f2 three columns and one row.
  cv::Mat f0 = piece(g, 150, 40), f1 = piece(g, 151, 40), f2 = piece(g, 153, 41);
  for (int t : {0, 10, 40, 254}) {
    for (bool colour : {false, true}) {
      Clip c = colour ? clipOf({threeOf(f0), threeOf(f1), threeOf(f2)}) : clipOf({f0, f1, f2});
      ASSERT_TRUE(CountChangedPixels(c, static_cast<std::uint8_t>(t)).has_value());
      ASSERT_EQ(c.Comparisons.size(), 2u);
      EXPECT_EQ(c.Comparisons[0], (Comparison{guid(0), guid(1), countAbove(f0, f1, t), std::uint8_t(t)}));
      EXPECT_EQ(c.Comparisons[1], (Comparison{guid(1), guid(2), countAbove(f1, f2, t), std::uint8_t(t)}));
    }
  }
  EXPECT_GT(countAbove(f0, f1, 10), 1000);  // the shift does change the picture
}

TEST_F(MotionTest, GreyIsTakenOfTheDifferenceNotOfTwoGreyImages) {
  // Blue up by 60 and red down by 60: equal grey images would say nothing moved.
  cv::Mat a(40, 40, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat b(40, 40, CV_8UC3, cv::Scalar(160, 100, 40));
  Clip c = clipOf({a, b});
  ASSERT_TRUE(CountChangedPixels(c, 20).has_value());
  // All 40*40 = 1600 pixels count.
  EXPECT_EQ(c.Comparisons.at(0).PixelsChanged, 1600);  // grey of (60, 0, 60) is about 25
}

TEST_F(MotionTest, FourChannelsIgnoreTheFourth) {
  cv::Mat bgra;
  cv::cvtColor(piece(astronaut(), 180, 60), bgra, cv::COLOR_BGR2BGRA);
  std::vector<cv::Mat> planes;
  cv::split(bgra, planes);
  // Only the fourth channel differs between the two frames, so at threshold 0 no pixel counts.
  cv::randu(planes[3], 0, 256);
  cv::Mat otherAlpha;
  cv::merge(planes, otherAlpha);
  Clip c = clipOf({bgra, otherAlpha});
  ASSERT_TRUE(CountChangedPixels(c, 0).has_value());
  EXPECT_EQ(c.Comparisons.at(0).PixelsChanged, 0);

  // A change of all four channels counts as the colour part says.
  Clip moved = clipOf({bgra, changedBy(bgra, cv::Rect(0, 0, 10, 10), 50)});
  // A 10x10 corner moved by 50 in every channel gives 100 pixels above 49.
  ASSERT_TRUE(CountChangedPixels(moved, 49).has_value());
  EXPECT_EQ(moved.Comparisons.at(0).PixelsChanged, 100);
}

TEST_F(MotionTest, TwoChannelFramesFailLikeUnconvertibleOnes) {
  cv::Mat a(30, 20, CV_8UC2, cv::Scalar(10, 10)), b(30, 20, CV_8UC2, cv::Scalar(200, 200));
  Clip c = clipOf({a, b});
  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  // The pair fails with an error, no comparison is stored and one line is logged.
  EXPECT_EQ(r.error().message(), "pair 0/1: cannot measure frames of 2 channels: grey conversion needs 1, 3 or 4");
  EXPECT_TRUE(c.Comparisons.empty());
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(MotionTest, EncryptedFramesFailEveryPair) {
  cv::Mat p = piece(astronaut(), 0, 0, 32, 16);
  // 32x16x3 = 1536 bytes per frame; 28 more make 1564, so every frame fails conversion.
  Clip c = clipOf({p, p, p, p});
  for (auto& b : c.PixelMats) {  // as long as a sealed frame: nonce and tag added
    std::vector<std::uint8_t> longer(b.begin(), b.end());
    longer.resize(longer.size() + 28, 0x5a);
    b = Bytes(std::move(longer));
  }
  Frame f;
  f.PixelBytes = c.PixelMats[0];
  f.Width = c.Width, f.Height = c.Height, f.Channels = c.Channels, f.ImageType = c.Types;
  // ToMat on one frame gives the inner message that each pair's error must carry.
  const Error conversion = ToMat(f).error();
  EXPECT_EQ(conversion.message(), "frame: 1564 pixel bytes, want 1536 for 32x16 x3");

  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(c.Comparisons.empty());
  const std::string inner = "ToMat error: " + conversion.message();
  // Parts are joined by newlines, each prefixed with its pair; the log repeats each under the
  // function's name.
  EXPECT_EQ(r.error().message(), "pair 0/1: " + inner + "\npair 1/2: " + inner + "\npair 2/3: " + inner);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"CountChangedPixels: frame pair 0/1: " + inner,
                                                     "CountChangedPixels: frame pair 1/2: " + inner,
                                                     "CountChangedPixels: frame pair 2/3: " + inner}));
  // Each part keeps its chain: pair, then ToMat, then the conversion's own error.
  ASSERT_EQ(r.error().causes().size(), 3u);
  for (const auto& part : r.error().causes()) {
    ASSERT_EQ(part.causes().size(), 1u);
    EXPECT_EQ(part.causes()[0].message(), inner);
    ASSERT_EQ(part.causes()[0].causes().size(), 1u);
    EXPECT_EQ(part.causes()[0].causes()[0].message(), conversion.message());
  }
}

TEST_F(MotionTest, BadMiddleFrameFailsBothItsPairs) {
  cv::Mat p = piece(astronaut(), 0, 0, 32, 16);
  Clip c = clipOf({p, p, p});
  // Frame 1 with no bytes fails both pairs it is part of, 0/1 and 1/2.
  c.PixelMats[1] = Bytes();
  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "pair 0/1: ToMat error: frame: 0 pixel bytes, want 1536 for 32x16 x3\n"
            "pair 1/2: ToMat error: frame: 0 pixel bytes, want 1536 for 32x16 x3");
  EXPECT_TRUE(c.Comparisons.empty());
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(MotionTest, GoodPairsKeepTheirComparisonsBesideFailedOnes) {
  cv::Mat p = piece(astronaut(), 0, 0, 32, 16);
  // Frame 3 has a 4x4 corner moved by 40, so pair 2/3 counts 16 pixels above 30.
  Clip c = clipOf({p, p, p, changedBy(p, cv::Rect(0, 0, 4, 4), 40)});
  c.PixelMats[1] = Bytes();
  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().causes().size(), 2u);
  // Failed pairs leave no entry; the good pair keeps its ids, guid-2 and guid-3.
  ASSERT_EQ(c.Comparisons.size(), 1u);
  EXPECT_EQ(c.Comparisons[0], (Comparison{guid(2), guid(3), 16, 30}));
}

TEST_F(MotionTest, FewerIdsThanFramesFailsThePairsWithoutIds) {
  cv::Mat p = piece(astronaut(), 0, 0, 32, 16);
  Clip c = clipOf({p, p, p});
  // Two ids for three frames: pair 0/1 still works, pair 1/2 fails for want of frame 2's id.
  c.Guids.resize(2);
  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "pair 1/2: frame 2 has no id (2 ids for 3 frames)");
  EXPECT_EQ(c.Comparisons.size(), 1u);
}

TEST_F(MotionTest, TypeCodeThatDoesNotFitTheBytesIsRefused) {
  // Four channels declared by the code, three by Channels: OpenCV would read past the bytes.
  cv::Mat p = piece(astronaut(), 0, 0, 32, 16);
  Clip c = clipOf({p, p});
  // Type 24 is OpenCV's CV_8UC4, which needs 32*16*4 = 2048 bytes where the frame holds 1536.
  c.Types = 24;
  log::CaptureForTest logs;
  auto r = CountChangedPixels(c, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "pair 0/1: ToMat error: frame: matrix type 24 does not fit 1536 pixel bytes for 32x16");
}

TEST(CompareTo, DimensionMismatch) {
  Frame a, b;
  a.Width = 4, a.Height = 2, a.Channels = 3;
  b.Width = 4, b.Height = 3, b.Channels = 1;
  auto r = compareTo(a, b, 10);
  ASSERT_FALSE(r.has_value());
  // Each side is printed as width x height x channels.
  EXPECT_EQ(r.error().message(), "frame dimension mismatch: (4x2x3) vs (4x3x1)");
}

TEST(GetHighestMotion, Percentages) {
  struct Case {
    std::uint64_t width;
    std::vector<std::int64_t> changed;
    std::int64_t want;
  };
  // Width times height 100 gives 10000 pixels; the highest count is turned into a whole
  // percentage, so 99 gives 0, 199 gives 1, and of 5, 250 and 40 the 250 gives 2. Negative counts
  // and a zero width give 0.
  const std::vector<Case> cases = {
      {100, {}, 0},          {100, {99}, 0},    {100, {100}, 1},        {100, {199}, 1},
      {100, {10000}, 100},   {100, {5, 250, 40}, 2}, {100, {-500, 0}, 0}, {0, {10000}, 0},
  };
  for (const auto& tc : cases) {
    Clip c;
    c.Width = tc.width;
    c.Height = 100;
    for (auto n : tc.changed) c.Comparisons.push_back({guid(0), guid(1), n, 200});
    EXPECT_EQ(GetHighestMotion(c), tc.want) << "width " << tc.width << ", first " << (tc.changed.empty() ? 0 : tc.changed[0]);
  }
}

}  // namespace
}  // namespace ulmar
