/*
 * Tests the clip record. Sublimate splits a clip into one Frame per pixel buffer, sharing the
 * clip's byte buffers and detection maps and copying the per-clip fields into each frame.
 * CheckLenCorrelations compares the lengths of the per-frame lists, and the type-code helpers
 * split a type code into an 8-bit check and a channel count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace ulmar {
namespace {

// Builds an n-byte buffer of one repeated value, for pixels whose content does not matter.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(std::vector<std::uint8_t>(n, v)); }

TEST(Sublimate, ClipWithoutFramesGivesNoFrames) { EXPECT_TRUE(Clip{}.Sublimate().empty()); }

TEST(Sublimate, SharesBytesAndMapsAndFillsMissingEntries) {
  Clip c;
  c.Width = 4;
  c.Height = 2;
  c.Types = 16;
  c.Channels = 3;
  c.SourceData = "ulmar--cam/3";
  // Three pixel buffers but only two guids and one detection map, so frames beyond those lists get
  // empty or null entries.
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
    // With no timestamps given, each frame's timestamp defaults to zero.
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
  // Extra guids and timestamps are not an error here; only as many as there are pixel buffers are
  // used.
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
  // Pixels are compared with guids before guids are compared with timestamps, so {3, 2, 1} reports
  // only the first pair.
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

TEST(TypeCodes, DepthAndChannels) {
  for (std::int64_t t : {0, 8, 16, 24}) EXPECT_TRUE(isCV8U(t)) << t;
  EXPECT_FALSE(isCV8U(21));
  EXPECT_EQ(matTypeChannels(0), 1);
  EXPECT_EQ(matTypeChannels(8), 2);
  EXPECT_EQ(matTypeChannels(16), 3);
  EXPECT_EQ(matTypeChannels(24), 4);
  // Channels grow by one for each step of 8 in the type code, so 64 gives 9. 21 lies between 16
  // and 24 and gives 3, while its nonzero low bits make isCV8U false.
  EXPECT_EQ(matTypeChannels(64), 9);
  EXPECT_EQ(matTypeChannels(21), 3);
}

}  // namespace
}  // namespace ulmar
