/*
 * Pins the exact bytes the record encoder writes for clips, and checks that the decoder gives the
 * same clip back. encodeClip writes all the type definitions (646 bytes) and then one value
 * message. The value message holds only non-zero fields, each after a field-number step, and ends
 * with 00. A stream encoder over a VectorWriter must write the same bytes. RecordDecoder reads one
 * clip at a time and returns ErrEOF when nothing is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "encoding/decoder.h"
#include "encoding/definition.h"
#include "encoding/encoder.h"
#include "encoding/records.h"
#include "encoding/scalar.h"
#include "encoding/stream.h"
#include "tests/encoding/hand_made.h"

namespace ulmar {
namespace {

using namespace encodingtest;

// ---- the encoder's bytes ----

TEST(RecordEncoding, IntegerAndFloatForms) {
  struct Case {
    std::uint64_t v;
    const char* bytes;
  };
  // Values up to 127 take one byte. Larger values take a count byte (FF for 1, FE for 2, FC for 4,
  // F8 for 8) and then big-endian bytes. For example, 1000 is 0x03E8, so it becomes FE 03 E8.
  for (const Case& c : {Case{0, "00"}, {127, "7F"}, {128, "FF 80"}, {255, "FF FF"}, {256, "FE 01 00"},
                        {1000, "FE 03 E8"}, {83886080, "FC 05 00 00 00"},
                        {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}}) {
    Buf out;
    encoding::putUint(out, c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
  }
  struct SCase {
    std::int64_t v;
    const char* bytes;
  };
  // Signed values are doubled, and a negative v is written as 2·(-v-1)+1. So -1 becomes 1, and -64
  // becomes 127, which is 7F. 64 becomes 128, which needs FF 80. 600000 doubles to 1200000
  // (0x124F80), which takes three bytes after FD.
  for (const SCase& c : {SCase{0, "00"}, {1, "02"}, {-1, "01"}, {16, "20"}, {64, "FF 80"}, {-64, "7F"},
                         {-65, "FF 81"}, {600000, "FD 12 4F 80"}}) {
    Buf out;
    encoding::putInt(out, c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
  }
  Buf f;
  // The eight bytes of a float are reversed before writing, so the trailing zero bytes of 1.0 drop
  // off and two bytes remain after the count FE.
  encoding::putFloat(f, 1.0);
  EXPECT_EQ(f, hex("FE F0 3F"));
}

// A fresh encoder's bytes for a zero clip: one line per message.
const char* const kEmptyClip =
    "FF AF 7F 03 01 01 04 43 6C 69 70 01 FF 80 00 01 0C 01 09 50 69 78 65 6C 4D 61 74 73 01 FF 82 00 01 05 57 69 64 74 68 01 06 00 01 06 48 65 69 67 68 74 01 06 00 01 05 54 79 70 65 73 01 04 00 01 0A 44 65 74 65 63 74 69 6F 6E 73 01 FF 8E 00 01 0B 43 6F 6D 70 61 72 69 73 6F 6E 73 01 FF 92 00 01 08 43 68 61 6E 6E 65 6C 73 01 04 00 01 05 47 75 69 64 73 01 FF 82 00 01 0A 53 6F 75 72 63 65 44 61 74 61 01 0C 00 01 0A 54 69 6D 65 73 74 61 6D 70 73 01 FF 94 00 01 04 53 61 6C 74 01 0A 00 01 0A 50 42 4B 44 46 32 49 74 65 72 01 04 00 00 00 "
    "17 FF 81 02 01 01 09 5B 5D 5B 5D 75 69 6E 74 38 01 FF 82 00 01 0A 00 00 "
    "2D FF 8D 02 01 01 1E 5B 5D 6D 61 70 5B 73 74 72 69 6E 67 5D 5B 5D 66 72 61 6D 65 2E 44 65 74 65 63 74 69 6F 6E 01 FF 8E 00 01 FF 8C 00 00 "
    "0F FF 8B 04 01 02 FF 8C 00 01 0C 01 FF 8A 00 00 "
    "0D FF 89 02 01 02 FF 8A 00 01 FF 84 00 00 "
    "FF 9F FF 83 03 01 01 09 44 65 74 65 63 74 69 6F 6E 01 FF 84 00 01 06 01 0E 44 65 74 65 63 74 69 6F 6E 54 69 74 6C 65 01 0C 00 01 15 44 65 74 65 63 74 69 6F 6E 4D 61 6A 6F 72 56 65 72 73 69 6F 6E 01 06 00 01 15 44 65 74 65 63 74 69 6F 6E 4D 69 6E 6F 72 56 65 72 73 69 6F 6E 01 06 00 01 10 44 65 74 65 63 74 69 6F 6E 50 6F 73 74 66 69 78 01 0C 00 01 0F 44 65 74 65 63 74 69 6F 6E 52 65 67 69 6F 6E 01 FF 86 00 01 12 44 65 74 65 63 74 69 6F 6E 43 65 72 74 61 69 6E 74 79 01 08 00 00 00 "
    "29 FF 85 03 01 01 09 52 65 63 74 61 6E 67 6C 65 01 FF 86 00 01 02 01 03 4D 69 6E 01 FF 88 00 01 03 4D 61 78 01 FF 88 00 00 00 "
    "1F FF 87 03 01 01 05 50 6F 69 6E 74 01 FF 88 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00 "
    "21 FF 91 02 01 01 12 5B 5D 66 72 61 6D 65 2E 43 6F 6D 70 61 72 69 73 6F 6E 01 FF 92 00 01 FF 90 00 00 "
    "4C FF 8F 03 01 01 0A 43 6F 6D 70 61 72 69 73 6F 6E 01 FF 90 00 01 04 01 05 47 75 69 64 31 01 0A 00 01 05 47 75 69 64 32 01 0A 00 01 0D 50 69 78 65 6C 73 43 68 61 6E 67 65 64 01 04 00 01 09 54 68 72 65 73 68 6F 6C 64 01 06 00 00 00 "
    "16 FF 93 02 01 01 08 5B 5D 75 69 6E 74 36 34 01 FF 94 00 01 06 00 00 "
    "03 FF 80 00 ";

TEST(RecordEncoding, EmptyClipIs650Bytes) {
  auto enc = encodeClip(Clip{});
  ASSERT_TRUE(enc.has_value());
  // 650 bytes is 646 bytes of definitions plus the four-byte value message of an empty clip.
  ASSERT_EQ(enc->size(), 650u);
  EXPECT_EQ(*enc, hex(kEmptyClip));
  EXPECT_EQ(Buf(enc->end() - 4, enc->end()), hex("03 FF 80 00"));
  Buf defs = definitions(encoding::clipSchema());
  ASSERT_EQ(defs.size(), 646u);
  EXPECT_EQ(Buf(enc->begin(), enc->begin() + 646), defs);
  // A stream encoder writes the same bytes.
  Buf stream;
  VectorWriter w(stream);
  RecordEncoder e(w);
  ASSERT_TRUE(e.encode(Clip{}).has_value());
  EXPECT_EQ(stream, *enc);
}

TEST(RecordEncoding, DefinitionOrderAndIds) {
  // Each definition message is a length followed by a body that starts with its type id, negated.
  // The loop reads the length, then checks the id, then jumps by the length. It must end exactly
  // at the last byte, so these 11 messages, in this order, make up all the definitions.
  const std::int64_t order[] = {64, 65, 71, 70, 69, 66, 67, 68, 73, 72, 74};
  Buf defs = definitions(encoding::clipSchema());
  Bytes all = Bytes::copyOf(defs.data(), defs.size());
  std::size_t at = 0;
  for (std::int64_t id : order) {
    encoding::Cursor c{all, at};
    auto size = c.getUint();
    ASSERT_TRUE(size.has_value());
    const std::size_t bodyStart = c.pos;
    auto tid = c.getInt();
    ASSERT_TRUE(tid.has_value());
    EXPECT_EQ(*tid, -id);
    at = bodyStart + *size;
  }
  EXPECT_EQ(at, defs.size());
}

TEST(RecordEncoding, PointAndMapDefinitions) {
  const auto& schema = encoding::clipSchema();
  // Definitions 7 and 3 of the schema, each encoded alone, must equal their own messages within
  // kEmptyClip.
  EXPECT_EQ(encoding::definitionMessage(schema[7]),
            hex("1F FF 87 03 01 01 05 50 6F 69 6E 74 01 FF 88 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00"));
  EXPECT_EQ(encoding::definitionMessage(schema[3]), hex("0F FF 8B 04 01 02 FF 8C 00 01 0C 01 FF 8A 00 00"));
}

TEST(RecordEncoding, WidthAndHeightValueMessage) {
  Clip c;
  c.Width = 640;
  c.Height = 480;
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), 646u + 12u);
  // A length of 0B, the clip's type id FF 80, then step 02 to Width and step 01 to Height. Both
  // 640 (0x280) and 480 (0x1E0) take two bytes after FE.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("0B FF 80 02 FE 02 80 01 FE 01 E0 00"));
}

TEST(RecordEncoding, FaceDetectionRecord) {
  Clip c;
  auto m = std::make_shared<DetectionMap>();
  (*m)["face.xml"] = {detection("face.xml", 10, 20, 30, 40)};
  c.Detections = {m};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  const Buf record =
      hex("01 08 66 61 63 65 2E 78 6D 6C 01 01 03 01 01 14 01 28 00 01 01 3C 01 50 00 00 01 FE F0 3F 00");
  // Detections is field 4: one map, one entry keyed face.xml, one detection, then the clip's end.
  const Buf body = cat({hex("FF 80 05 01 01 08 66 61 63 65 2E 78 6D 6C 01"), record, hex("00")});
  // The value message is its one-byte length, then the body. This holds because the body is
  // shorter than 128 bytes.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), cat({Buf{static_cast<std::uint8_t>(body.size())}, body}));
}

TEST(RecordEncoding, ZeroRectangleIsSent) {
  Clip c;
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {Detection{}}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // The detection: only its region (field 4) is sent, as a zero rectangle.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 05 01 01 01 61 01 05 01 00 01 00 00 00 00"));
}

TEST(RecordEncoding, NegativeZeroCertaintyIsLeftOut) {
  Clip c;
  Detection d;
  d.DetectionCertainty = -0.0f;
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {d}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // A certainty of -0.0 compares equal to zero, so it is left out like a zero. It decodes as +0.0,
  // with no sign bit.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 05 01 01 01 61 01 05 01 00 01 00 00 00 00"));
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  const float got = back->Detections.at(0)->at("a").at(0).DetectionCertainty;
  EXPECT_EQ(got, 0.0f);
  EXPECT_FALSE(std::signbit(got));
}

TEST(RecordEncoding, ListElementsAreAllSent) {
  Clip c;
  c.Timestamps = {0, 5, 0};
  c.PixelMats = {Bytes(), bytesOf("x")};
  c.Detections = {nullptr};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // Zero timestamps, an empty frame and a null map are all sent, so the lists keep their lengths
  // and positions.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 01 02 00 01 78 04 01 00 05 03 00 05 00 00"));
}

// ---- round trips ----

TEST(RecordEncoding, FullClipRoundTrip) {
  Clip c = fullClip();
  // A frame as long as real ones, next to the short frames of the fixture.
  Buf large(4096);
  // Multiplying by 3 and truncating to a byte gives a 4096-byte frame with varied bytes. Its
  // length is at least copyBelow, so it is decoded as a slice.
  for (std::size_t j = 0; j < large.size(); ++j) large[j] = static_cast<std::uint8_t>(j * 3);
  c.PixelMats.push_back(Bytes(std::move(large)));
  c.Guids.push_back(bytesOf(std::string(16, 'z')));
  c.Timestamps.push_back(1700000000300000000ull);
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  Bytes whole = Bytes::copyOf(enc->data(), enc->size());
  RecordDecoder dec(whole);
  auto back = dec.decode();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Detections.at(0)->at("face.xml").size(), 2u);
  EXPECT_EQ(back->Detections.at(0)->at("eye.xml").at(0).DetectionRegion.Min.X, -5);
  EXPECT_EQ(back->Comparisons.at(1).Threshold, 255);
  // Long byte strings are slices of the buffer: no pixel byte of a real frame was copied.
  // Short ones (ids, salt, tiny frames) are copies, so they do not keep the buffer alive.
  const auto inside = [&](const Bytes& b) {
    return b.data() >= whole.data() && b.data() + b.size() <= whole.data() + whole.size();
  };
  // A byte string is inside the buffer exactly when its length is at least copyBelow. Ids and salt
  // must always be copies.
  for (const Bytes& px : back->PixelMats) EXPECT_EQ(inside(px), px.size() >= encoding::copyBelow) << px.size();
  EXPECT_TRUE(inside(back->PixelMats.back()));
  for (const Bytes& id : back->Guids) EXPECT_FALSE(inside(id));
  EXPECT_FALSE(inside(back->Salt));
  // Bytes after the value message are not read.
  auto next = dec.decode();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().is(ErrEOF));
}

TEST(RecordEncoding, EmptyAndExtremeValuesRoundTrip) {
  Clip c;
  c.Width = UINT64_MAX;
  c.Types = INT64_MIN;
  c.Channels = INT64_MAX;
  c.PBKDF2Iter = -1;
  c.Timestamps = {UINT64_MAX, 0, 1};
  // Extreme values for every integer width, an infinite certainty and an empty map key must all
  // come back unchanged.
  Detection d = detection("x", INT64_MIN, INT64_MAX, -1, 0);
  d.DetectionCertainty = std::numeric_limits<float>::infinity();
  d.DetectionMinorVersion = UINT64_MAX;
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"", {d}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(*back, c);
  // A clip with every field empty also round-trips to an equal Clip{}.
  EXPECT_TRUE(decodeOne(*encodeClip(Clip{})).value() == Clip{});
}

TEST(RecordEncoding, TrailingBytesAfterTheValueAreNotRead) {
  auto enc = encodeClip(fullClip());
  ASSERT_TRUE(enc.has_value());
  // The three appended bytes look like the start of another message. decodeOne returns after the
  // first clip without reading them.
  enc->insert(enc->end(), {0xFF, 0x80, 0x12});
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, fullClip());
}

}  // namespace
}  // namespace ulmar
