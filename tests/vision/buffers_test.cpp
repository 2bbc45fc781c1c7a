// The clip path's large buffers: what they hold is the same as the plain path's, a buffer lives
// as long as something refers to it, and the program's allocator hands the pages back.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "encoding/encoder.h"
#include "encoding/message.h"
#include "encoding/scalar.h"
#include "frame/bytes.h"
#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/wire.h"
#include "platform/alloc.h"
#include "tests/support/heap.h"

namespace ulmar {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// A clip of frames of w x h of the given OpenCV type, noise with a square moving 16 pixels
// a frame.
Clip noiseClip(int w, int h, int type, int frames) {
  Clip c;
  c.Width = static_cast<std::uint64_t>(w);
  c.Height = static_cast<std::uint64_t>(h);
  c.Types = type;
  c.Channels = CV_MAT_CN(type);
  c.SourceData = "buffers";
  cv::RNG rng(42);
  for (int i = 0; i < frames; ++i) {
    cv::Mat m(h, w, type);
    rng.fill(m, cv::RNG::UNIFORM, 0, 120);
    const int side = std::min({64, w / 2, h});
    m(cv::Rect((16 * i) % (w - side), 0, side, side)).setTo(cv::Scalar::all(250));
    c.PixelMats.push_back(Bytes::copyOf(m.data, m.total() * m.elemSize()));
    c.Guids.push_back(Bytes::copyOf("frame-" + std::to_string(i)));
    c.Timestamps.push_back(static_cast<std::uint64_t>(i));
  }
  return c;
}

TEST(LargeBuffer, OwnsItsBytesAloneAndKeepsThemAsItGrows) {
  LargeBuffer none;
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
  LargeBuffer empty(0);
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);

  LargeBuffer b(1000);
  std::memset(b.data(), 9, b.size());
  for (const std::size_t n : {std::size_t{4096}, 3 * MiB, 40 * MiB}) {
    SCOPED_TRACE(n);
    b.resize(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b.data()[999], 9);
    std::memset(b.data() + 1000, 1, n - 1000);
  }
  b.resize(10);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b.data()[9], 9);

  const std::uint8_t* data = b.data();
  LargeBuffer moved(std::move(b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(moved.data(), data);
  LargeBuffer other(3 * MiB);
  other = std::move(moved);  // other's own bytes are freed here
  EXPECT_EQ(other.data(), data);
  EXPECT_EQ(other.size(), 10u);
}

TEST(LargeBuffer, NoMemoryIsBadAllocWithTheBufferUnchanged) {
  const std::size_t huge = std::size_t{1} << 60;
  EXPECT_THROW(LargeBuffer{huge}, std::bad_alloc);
  LargeBuffer b(16);
  b.data()[15] = 3;
  EXPECT_THROW(b.resize(huge), std::bad_alloc);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.data()[15], 3);
}

TEST(ClipBytes, SlicesKeepTheBufferUntilTheLastIsGone) {
  const std::size_t before = testing::heapInUse();
  Bytes slice;
  {
    LargeBuffer buf(32 * MiB);
    buf.data()[MiB] = 7;
    const std::uint8_t* data = buf.data();
    Bytes whole(std::move(buf));
    EXPECT_EQ(whole.size(), 32 * MiB);
    EXPECT_EQ(whole.data(), data);
    slice = whole.slice(MiB, 16);
  }
  EXPECT_GE(testing::heapInUse(), before + 32 * MiB);
  EXPECT_EQ(slice[0], 7);
  slice = Bytes();
  EXPECT_LT(testing::heapInUse(), before + 16 * MiB);
}

// A message read as it arrives grows with what arrives and keeps every byte.
TEST(ClipMessage, ALargeMessageGrowsAndKeepsItsBytes) {
  const std::size_t size = 1280 * 720 * 3;
  {
    encoding::GrowingMessage m(size);
    std::uint8_t next = 0;
    while (!m.complete()) {
      auto room = m.room();
      ASSERT_TRUE(room.has_value());
      const std::size_t n = std::min<std::size_t>(room->size(), 16 * 1024);
      for (std::size_t i = 0; i < n; ++i) (*room)[i] = next++;
      m.commit(n);
    }
    const Bytes whole = m.take();
    ASSERT_EQ(whole.size(), size);
    for (std::size_t i = 0; i < size; i += 4099) ASSERT_EQ(whole[i], static_cast<std::uint8_t>(i)) << i;
  }
}

// The gathered parts hold the same bytes as the one-buffer encoding; a long frame is sent from
// the clip's own bytes, a short one is copied in among the small fields.
TEST(ClipEncoding, GatheredPartsAreTheVectorEncoding) {
  Clip withRecords = noiseClip(64, 48, CV_8UC3, 3);
  withRecords.Comparisons.push_back(Comparison{withRecords.Guids[0], withRecords.Guids[1], 12, 30});
  withRecords.Detections = {std::make_shared<DetectionMap>(), nullptr, nullptr};
  (*withRecords.Detections[0])["face"].push_back(
      Detection{"face", 1, 0, "", Rectangle{Point{1, 2}, Point{3, 4}}, 1.0f});
  withRecords.Salt = Bytes::copyOf(std::string(16, 's'));
  withRecords.PBKDF2Iter = 1000;
  // Frames just below, at and above the length that is sent in place, and an empty one.
  Clip mixed = noiseClip(64, 48, CV_8UC1, 0);
  const std::size_t longBytes = encoding::GatherSink::longBytes;
  for (std::size_t n : {longBytes - 1, longBytes, longBytes + 1, std::size_t{0}, std::size_t{10}, 3 * longBytes}) {
    std::string pixels(n, '\0');
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<char>(i * 7 + n);
    mixed.PixelMats.push_back(Bytes::copyOf(pixels));
    mixed.Guids.push_back(Bytes::copyOf("g" + std::to_string(n)));
  }
  for (const Clip& c : {Clip{}, withRecords, mixed, noiseClip(640, 480, CV_8UC3, 50)}) {
    SCOPED_TRACE(c.PixelMats.size());
    auto vec = encodeClip(c);
    auto gathered = encodeClipGathered(c);
    ASSERT_TRUE(vec);
    ASSERT_TRUE(gathered);
    std::vector<std::uint8_t> joined;
    for (const auto& part : gathered->parts()) joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(gathered->size(), joined.size());
    EXPECT_TRUE(joined == *vec);
    for (const Bytes& f : c.PixelMats) {
      const bool inPlace = std::ranges::any_of(gathered->parts(), [&](const auto& part) { return part.data() == f.data(); });
      EXPECT_EQ(inPlace, f.size() >= longBytes) << f.size();
    }
    // Moved, the parts stay where they were.
    const auto first = gathered->parts().empty() ? nullptr : gathered->parts().front().data();
    GatheredClip moved = std::move(*gathered);
    ASSERT_FALSE(moved.parts().empty());
    EXPECT_EQ(moved.parts().front().data(), first);
    joined.clear();
    for (const auto& part : moved.parts()) joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_TRUE(joined == *vec);
  }
}

TEST(ClipWire, TheDecodedClipIsOnePayloadFreedWithItsLastFrame) {
  const Clip sent = noiseClip(640, 480, CV_8UC3, 10);
  std::vector<std::uint8_t> wire;
  VectorWriter w(wire);
  ASSERT_TRUE(writeWireClip(w, sent));
  const std::size_t before = testing::heapInUse();
  {
    SpanReader r(wire);
    auto got = DecodeWireClip(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PixelMats, sent.PixelMats);
    EXPECT_EQ(got->Guids, sent.Guids);
    // Every frame lies inside the one payload, in order.
    const std::uint8_t* first = got->PixelMats.front().data();
    for (std::size_t i = 1; i < got->PixelMats.size(); ++i)
      EXPECT_GT(got->PixelMats[i].data(), got->PixelMats[i - 1].data() + got->PixelMats[i - 1].size() - 1);
    EXPECT_LT(got->PixelMats.back().data() + got->PixelMats.back().size() - first, static_cast<std::ptrdiff_t>(wire.size()));
    EXPECT_GE(testing::heapInUse(), before + wire.size() - wireHeaderSize);
  }
  EXPECT_LT(testing::heapInUse(), before + wire.size() / 2);
}

TEST(ClipEncryption, SealedAndOpenedFramesRoundTrip) {
  SetDefaultPBKDF2Iter(1);
  const Clip plain = noiseClip(640, 480, CV_8UC3, 3);
  Clip c = plain;
  ASSERT_TRUE(Encrypt(c, "pass"));
  for (const auto& f : c.PixelMats) EXPECT_EQ(f.size(), 640u * 480 * 3 + clipEncryptedOverhead);
  ASSERT_TRUE(Decrypt(c, "pass"));
  EXPECT_EQ(c.PixelMats, plain.PixelMats);
}

// The pair matrices live in one reused buffer; the counts must match OpenCV's own, for
// every channel count that the measurement takes.
TEST(ClipMotion, CountsMatchAFreshComputation) {
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    SCOPED_TRACE(type);
    Clip c = noiseClip(640, 480, type, 4);
    ASSERT_TRUE(CountChangedPixels(c, 30));
    ASSERT_EQ(c.Comparisons.size(), 3u);
    for (std::size_t i = 0; i + 1 < c.PixelMats.size(); ++i) {
      const cv::Mat a(480, 640, type, const_cast<std::uint8_t*>(c.PixelMats[i].data()));
      const cv::Mat b(480, 640, type, const_cast<std::uint8_t*>(c.PixelMats[i + 1].data()));
      cv::Mat diff, grey, binary;
      cv::absdiff(a, b, diff);
      if (diff.channels() == 1)
        grey = diff;
      else
        cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
      cv::threshold(grey, binary, 30, 255, cv::THRESH_BINARY);
      EXPECT_EQ(c.Comparisons[i].PixelsChanged, cv::countNonZero(binary));
      EXPECT_GT(c.Comparisons[i].PixelsChanged, 0);
    }
  }
}

}  // namespace
}  // namespace ulmar
