/*
 * Tests ToMat, which lays a cv::Mat over a Frame's pixel bytes without copying them. The matrix
 * takes its size and type from the frame. A failure names the byte count that width, height and
 * channels call for, or calls the dimensions implausible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "vision/mat.h"

namespace ulmar {
namespace {

// A 4x2 frame of type 16, OpenCV's CV_8UC3, whose byte at each offset holds that offset.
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

TEST(ToMat, MatrixLiesOverTheFramesOwnBytes) {
  const Frame f = frame4x2(24);
  auto m = ToMat(f);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->rows, 2);
  EXPECT_EQ(m->cols, 4);
  EXPECT_EQ(m->type(), 16);
  EXPECT_EQ(m->channels(), 3);
  // The matrix points at the frame's own buffer: no copy.
  EXPECT_EQ(m->data, f.PixelBytes.data());
  // Rows are 4 pixels times 3 channels = 12 bytes, with no padding.
  EXPECT_EQ(m->step[0], 12u);
  // Row 1, column 3, channel 2 is at offset 1*12 + 3*3 + 2 = 23, and holds 23.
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
  // 2^40 by 2^40 pixels is 2^80, more than 64 bits hold; the product must not wrap to a small
  // number that passes the size check.
  f.Width = std::uint64_t{1} << 40;
  f.Height = std::uint64_t{1} << 40;
  auto m = ToMat(f);
  ASSERT_FALSE(m.has_value());
}

}  // namespace
}  // namespace ulmar
