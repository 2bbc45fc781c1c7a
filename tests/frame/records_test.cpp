#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "vision/mat.h"

namespace ulmar {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(std::vector<std::uint8_t>(n, v)); }

Frame frame4x2(std::size_t bytes, std::int64_t channels = 3) {
  Frame f;
  f.Width = 4;
  f.Height = 2;
  f.Channels = channels;
  f.ImageType = 16;
  std::vector<std::uint8_t> px(bytes);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i);
  f.PixelBytes = Bytes(std::move(px));
  return f;
}

TEST(Sublimate, ClipWithoutFramesGivesNoFrames) { EXPECT_TRUE(Clip{}.Sublimate().empty()); }

TEST(Sublimate, SharesBytesAndMapsAndFillsMissingEntries) {
  Clip c;
  c.Width = 4;
  c.Height = 2;
  c.Types = 16;
  c.Channels = 3;
  c.SourceData = "ulmar--cam/3";
  c.PixelMats = {filled(24, 1), filled(24, 2), filled(24, 3)};
  c.Guids = {Bytes::copyOf("id-0"), Bytes::copyOf("id-1")};
  auto m = std::make_shared<DetectionMap>();
  (*m)["face.xml"] = {Detection{}};
  c.Detections = {m};
  const auto frames = c.Sublimate();
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    EXPECT_EQ(f.PixelBytes.data(), c.PixelMats[i].data()) << i;  // the same bytes, not a copy
    EXPECT_EQ(f.Width, 4u);
    EXPECT_EQ(f.Height, 2u);
    EXPECT_EQ(f.ImageType, 16);
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SourceData, "ulmar--cam/3");
    EXPECT_EQ(f.Timestamp, 0u);
  }
  EXPECT_EQ(frames[0].Guid.data(), c.Guids[0].data());
  EXPECT_EQ(frames[1].Guid.str(), "id-1");
  EXPECT_TRUE(frames[2].Guid.empty());
  EXPECT_EQ(frames[0].Detections.get(), m.get());  // the clip's own map
  EXPECT_EQ(frames[1].Detections, nullptr);
  EXPECT_EQ(frames[2].Detections, nullptr);
}

TEST(Sublimate, LongerListsAreIgnoredBeyondTheFrameCount) {
  Clip c;
  c.PixelMats = {filled(3, 0)};
  c.Guids = {Bytes::copyOf("a"), Bytes::copyOf("b")};
  c.Timestamps = {7, 8, 9};
  const auto frames = c.Sublimate();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Guid.str(), "a");
  EXPECT_EQ(frames[0].Timestamp, 7u);
}

TEST(CheckLenCorrelations, ReportsTheFirstMismatch) {
  struct Case {
    std::size_t pixels, guids, stamps;
    const char* error;  // null when the lengths agree
  };
  const Case cases[] = {
      {3, 2, 1, "clip has 3 pixel frames but 2 guids"},
      {2, 2, 1, "clip has 2 guids but 1 timestamps"},
      {0, 0, 0, nullptr},
      {2, 2, 2, nullptr},
      {0, 1, 1, "clip has 0 pixel frames but 1 guids"},
  };
  for (const auto& k : cases) {
    Clip c;
    c.PixelMats.resize(k.pixels);
    c.Guids.resize(k.guids);
    c.Timestamps.resize(k.stamps);
    const auto r = c.CheckLenCorrelations();
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << k.pixels << "/" << k.guids << "/" << k.stamps;
    } else {
      ASSERT_FALSE(r.has_value()) << k.error;
      EXPECT_EQ(r.error().message(), k.error);
    }
  }
}

TEST(ToMat, MatrixLiesOverTheFramesOwnBytes) {
  const Frame f = frame4x2(24);
  auto m = ToMat(f);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->rows, 2);
  EXPECT_EQ(m->cols, 4);
  EXPECT_EQ(m->type(), 16);
  EXPECT_EQ(m->channels(), 3);
  EXPECT_EQ(m->data, f.PixelBytes.data());
  EXPECT_EQ(m->step[0], 12u);
  EXPECT_EQ(m->at<cv::Vec3b>(1, 3)[2], 23);
}

TEST(ToMat, RefusesWrongSizes) {
  struct Case {
    std::uint64_t width, height;
    std::int64_t channels;
    std::size_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {4, 2, 3, 25, "frame: 25 pixel bytes, want 24 for 4x2 x3"},
      {4, 2, 3, 23, "frame: 23 pixel bytes, want 24 for 4x2 x3"},
      {4, 2, 0, 24, "frame: implausible dimensions 4x2 (0 channels)"},
      {4, 2, 5, 40, "frame: implausible dimensions 4x2 (5 channels)"},
      {4, 2, -1, 0, "frame: implausible dimensions 4x2 (-1 channels)"},
      {0, 2, 3, 0, "frame: implausible dimensions 0x2 (3 channels)"},
      {4, 0, 3, 0, "frame: implausible dimensions 4x0 (3 channels)"},
      // Still sealed: clip-level layout (nonce and tag) and per-frame layout (salt too).
      {4, 2, 3, 24 + 12 + 16, "frame: 52 pixel bytes, want 24 for 4x2 x3"},
      {4, 2, 3, 24 + 16 + 12 + 16, "frame: 68 pixel bytes, want 24 for 4x2 x3"},
  };
  for (const auto& k : cases) {
    Frame f = frame4x2(k.bytes, k.channels);
    f.Width = k.width;
    f.Height = k.height;
    auto m = ToMat(f);
    ASSERT_FALSE(m.has_value()) << k.error;
    EXPECT_EQ(m.error().message(), k.error);
  }
}

TEST(ToMat, HugeDimensionsDoNotOverflow) {
  Frame f = frame4x2(24);
  f.Width = std::uint64_t{1} << 40;
  f.Height = std::uint64_t{1} << 40;
  auto m = ToMat(f);
  ASSERT_FALSE(m.has_value());
}

TEST(TypeCodes, DepthAndChannels) {
  for (std::int64_t t : {0, 8, 16, 24}) EXPECT_TRUE(isCV8U(t)) << t;
  EXPECT_FALSE(isCV8U(21));
  EXPECT_EQ(matTypeChannels(0), 1);
  EXPECT_EQ(matTypeChannels(8), 2);
  EXPECT_EQ(matTypeChannels(16), 3);
  EXPECT_EQ(matTypeChannels(24), 4);
  EXPECT_EQ(matTypeChannels(64), 9);
  EXPECT_EQ(matTypeChannels(21), 3);
}

}  // namespace
}  // namespace ulmar
