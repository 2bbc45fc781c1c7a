/*
 * Checks how cached frames become pictures and JPEGs. frameOf builds a CachedFrame from raw bytes,
 * its size and its channel count. frameToImage turns it into an RGBA or grey Picture, or returns
 * an error whose message the tests compare word for word. encodeJPEG's output is read back with
 * turbojpeg through decode, so the checks cover colours, colour space and markers.
 * generateOfflineJPEG is checked for its picture and for its log line.
 */
#include "pellam/picture.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;

namespace {

// Takes the bytes by value and moves them into the frame, so callers can pass a temporary list.
CachedFrame frameOf(std::vector<std::uint8_t> bytes, std::uint64_t w, std::uint64_t h, std::int64_t ch) {
  CachedFrame f;
  f.PixelBytes = Bytes(std::move(bytes));
  f.Width = w;
  f.Height = h;
  f.Channels = ch;
  return f;
}

// The fields hold what the JPEG header reports, and rgb holds the pixels unpacked three bytes
// each.
struct Decoded {
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  std::vector<std::uint8_t> rgb;
};

// Reads the header first, to size the RGB buffer as width times height times 3. A failure is only
// a non-fatal expectation, so a bad JPEG still returns with whatever was read.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp, &d.colorspace), 0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

}  // namespace

TEST(FrameToImage, ColourToRGBA) {
  // Six bytes fit 2x1 pixels of 3 channels exactly; the second case adds a seventh byte, which
  // must be ignored.
  for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60},
                                          std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 70}}) {
    auto img = frameToImage(frameOf(bytes, 2, 1, 3));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->kind, Picture::RGBA);
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->height, 1);
    // The input is BGR, so 10,20,30 comes out as R=30, G=20, B=10, with alpha 255 added.
    EXPECT_THAT(img->pix, ::testing::ElementsAre(30, 20, 10, 255, 60, 50, 40, 255));
  }
}

TEST(FrameToImage, GreyCopiesTheNeededBytes) {
  // 2x2 grey needs 4 bytes; the fifth and sixth are left out.
  auto img = frameToImage(frameOf({1, 2, 3, 4, 5, 6}, 2, 2, 1));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->kind, Picture::Grey);
  EXPECT_THAT(img->pix, ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(FrameToImage, RowsStayInOrder) {
  // 2x2 BGR: each pixel's blue byte is its index.
  auto img = frameToImage(frameOf({0, 9, 9, 1, 9, 9, 2, 9, 9, 3, 9, 9}, 2, 2, 3));
  ASSERT_TRUE(img);
  // In RGBA the blue of pixel i sits at 4*i+2, so offsets 2, 6, 10 and 14 must hold 0 to 3 in
  // input order.
  EXPECT_EQ(img->pix[2], 0);
  EXPECT_EQ(img->pix[6], 1);
  EXPECT_EQ(img->pix[10], 2);
  EXPECT_EQ(img->pix[14], 3);
}

TEST(FrameToImage, RefusalsTable) {
  // 1<<63 read as signed is the smallest int64, which is how the refusal prints it.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  struct Case {
    CachedFrame f;
    std::string want;
  };
  // The dimension check comes before the channel and length checks: 0x2 with 4 channels still
  // reports dimensions. The largest uint64 prints as -1.
  const std::vector<Case> cases = {
      {frameOf({1, 2, 3, 4, 5}, 2, 1, 3), "short buffer: have 5 want 6"},
      {frameOf({1, 2, 3}, 2, 2, 1), "short buffer: have 3 want 4"},
      {frameOf({}, 0, 2, 3), "invalid dimensions 0x2"},
      {frameOf({}, 0, 2, 4), "invalid dimensions 0x2"},
      {frameOf({}, 3, 0, 1), "invalid dimensions 3x0"},
      {frameOf(std::vector<std::uint8_t>(100), 2, 2, 4), "unsupported channel count 4"},
      {frameOf(std::vector<std::uint8_t>(100), 2, 2, 2), "unsupported channel count 2"},
      {frameOf(std::vector<std::uint8_t>(100), 2, 2, 0), "unsupported channel count 0"},
      {frameOf(std::vector<std::uint8_t>(100), 2, 2, -1), "unsupported channel count -1"},
      {frameOf({1}, huge, 1, 3), "invalid dimensions -9223372036854775808x1"},
      {frameOf({1}, std::numeric_limits<std::uint64_t>::max(), 5, 1), "invalid dimensions -1x5"},
      {frameOf({}, 2, 2, 3), "short buffer: have 0 want 12"},
  };
  for (const auto& c : cases) {
    auto img = frameToImage(c.f);
    ASSERT_FALSE(img) << c.want;
    EXPECT_EQ(img.error().message(), c.want);
  }
}

TEST(FrameToImage, HugeSizesNeverWrap) {
  // Products past the signed 64-bit range are refused instead of wrapping to a small count.
  const std::uint64_t big = std::uint64_t{1} << 32;
  // 2^32 times 2^32 is 2^64, past the signed range before the channels are counted.
  for (std::int64_t ch : {1, 3}) {
    auto img = frameToImage(frameOf(std::vector<std::uint8_t>(64), big, big, ch));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "picture 4294967296x4294967296 is too large");
  }
  // Fits the range but not the bytes at hand.
  auto img = frameToImage(frameOf(std::vector<std::uint8_t>(64), 100000, 100000, 3));
  // 100000 x 100000 x 3 is 30000000000, which is in range, but only 64 bytes are at hand.
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "short buffer: have 64 want 30000000000");
}

TEST(EncodeJPEG, ColourAndGrey) {
  // One flat colour, so any decoded pixel can be compared with it.
  std::vector<std::uint8_t> bgr(64 * 48 * 3);
  for (std::size_t i = 0; i < bgr.size(); i += 3) {
    bgr[i] = 200;  // blue
    bgr[i + 1] = 100;
    bgr[i + 2] = 50;
  }
  auto colour = frameToImage(frameOf(bgr, 64, 48, 3));
  ASSERT_TRUE(colour);
  auto jpeg = encodeJPEG(*colour);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  ASSERT_GE(jpeg->size(), 4u);
  // The stream must open with the start marker FF D8 and close with the end marker FF D9.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_NE(d.colorspace, TJCS_GRAY);
  // The decoder gives RGB, so the stored BGR 200,100,50 reads back as 50,100,200. The margin of 6
  // allows for lossy coding.
  EXPECT_NEAR(d.rgb[0], 50, 6);
  EXPECT_NEAR(d.rgb[1], 100, 6);
  EXPECT_NEAR(d.rgb[2], 200, 6);

  auto grey = frameToImage(frameOf(std::vector<std::uint8_t>(30 * 20, 77), 30, 20, 1));
  ASSERT_TRUE(grey);
  auto gj = encodeJPEG(*grey);
  ASSERT_TRUE(gj);
  Decoded g = decode(*gj);
  // A grey picture must be coded with one channel, not as colour.
  EXPECT_EQ(g.colorspace, TJCS_GRAY);
  EXPECT_EQ(g.subsamp, TJSAMP_GRAY);
  EXPECT_NEAR(g.rgb[0], 77, 3);
}

TEST(EncodeJPEG, BaselineMarker) {
  auto img = frameToImage(frameOf(std::vector<std::uint8_t>(16 * 16 * 3, 128), 16, 16, 3));
  ASSERT_TRUE(img);
  auto jpeg = encodeJPEG(*img);
  ASSERT_TRUE(jpeg);
  bool sof0 = false, progressive = false;
  // FF C0 marks a baseline frame header and FF C2 a progressive one; only the baseline one may
  // appear.
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) {
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) sof0 = true;
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC2) progressive = true;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(progressive);
}

TEST(EncodeJPEG, PicturesTheEncoderCannotTake) {
  // 70000 is past the 65535 that a JPEG frame header can record. A default Picture, with no size
  // and no pixels, must be refused too.
  Picture wide;
  wide.kind = Picture::Grey;
  wide.width = 70000;
  wide.height = 1;
  wide.pix.resize(70000);
  EXPECT_FALSE(encodeJPEG(wide));
  Picture empty;
  EXPECT_FALSE(encodeJPEG(empty));
}

TEST(OfflineJPEG, DarkGreyAndLogged) {
  log::CaptureForTest capture;
  Bytes jpeg = generateOfflineJPEG(320, 240);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_TRUE(capture.contains(fmt::format("Generated offline JPEG: {} bytes", jpeg.size())))
      << ::testing::PrintToString(capture.lines());
  Decoded d = decode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  // Every 997th byte is sampled, across all three channels; each must be near 32.
  for (std::size_t i = 0; i < d.rgb.size(); i += 997) EXPECT_NEAR(d.rgb[i], 32, 2) << i;
}

TEST(OfflineJPEG, FailureLeavesItEmpty) {
  log::CaptureForTest capture;
  // A zero width makes generation fail: the result is empty and exactly one failure line is
  // logged.
  Bytes jpeg = generateOfflineJPEG(0, 240);
  EXPECT_TRUE(jpeg.empty());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0], ::testing::StartsWith("Failed to generate offline JPEG: "));
}
