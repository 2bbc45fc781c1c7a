/*
 * Tests the record encoding of clips, both byte for byte and by round trip. It checks the integer
 * and float forms and the exact bytes of a fresh encoder's definitions and values. It decodes
 * streams whose own definitions number, order and type fields differently, and it checks that
 * malformed or oversized input is refused. Hand-built streams come from definitions of WireDef
 * values, RecordBytes for record bodies and helpers for counts and byte strings, while
 * foreignStream writes a whole clip as another sender could. Refusals are checked through both a
 * buffer and a Reader, and the stream tests compare the reader form with the fed form that takes
 * one framed message at a time.
 */
#include "frame/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "frame/encoding_decode.h"

namespace ulmar {
namespace {

using recordwire::WireDef;
using Buf = std::vector<std::uint8_t>;

// Splits on whitespace and reads each token in base 16; std::stoul throws on a token that is not
// hex, and the cast keeps only the low byte.
Buf hex(std::string_view text) {
  Buf out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes each definition as a complete message, count included, in the order given.
Buf definitions(const std::vector<WireDef>& defs) {
  Buf out;
  for (const auto& d : defs) {
    auto m = recordwire::definitionMessage(d);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Builds a record value by hand: fields by number, then the end marker.
struct RecordBytes {
  Buf out;
  // Field numbers go out as the difference from the previous one, starting at -1, so a first field
  // 4 is written as 5; numbers must rise, since an equal one would write 0, the end marker.
  int prev = -1;
  RecordBytes& field(int n) {
    recordwire::putUint(out, static_cast<std::uint64_t>(n - prev));
    prev = n;
    return *this;
  }
  RecordBytes& uint(int n, std::uint64_t v) {
    field(n);
    recordwire::putUint(out, v);
    return *this;
  }
  RecordBytes& sint(int n, std::int64_t v) {
    field(n);
    recordwire::putInt(out, v);
    return *this;
  }
  RecordBytes& str(int n, std::string_view v) {
    field(n);
    recordwire::putString(out, v);
    return *this;
  }
  // v is copied as it is and must already be encoded.
  RecordBytes& raw(int n, const Buf& v) {
    field(n);
    out.insert(out.end(), v.begin(), v.end());
    return *this;
  }
  Buf end() {
    out.push_back(0);
    return out;
  }
};

Bytes bytesOf(std::string_view s) { return Bytes::copyOf(s); }

Detection detection(std::string title, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Detection d;
  d.DetectionTitle = std::move(title);
  d.DetectionMajorVersion = 1;
  d.DetectionRegion = {{x0, y0}, {x1, y1}};
  d.DetectionCertainty = 1.0f;
  return d;
}

Clip fullClip() {
  Clip c;
  c.Width = 4;
  c.Height = 2;
  c.Types = 16;
  c.Channels = 3;
  c.SourceData = "ulmar--cam/0";
  for (int i = 0; i < 3; ++i) {
    // 24 bytes per frame: 4 wide, 2 high, 3 channels.
    Buf px(24);
    // Frame i starts at i*31 so that the three frames differ; the cast wraps past 255.
    for (std::size_t j = 0; j < px.size(); ++j) px[j] = static_cast<std::uint8_t>(i * 31 + j);
    c.PixelMats.push_back(Bytes(std::move(px)));
    // Ids of 16 bytes, all 'a', 'b' or 'c' by frame.
    c.Guids.push_back(bytesOf(std::string(16, static_cast<char>('a' + i))));
    // Timestamps 100000000 apart from a common base.
    c.Timestamps.push_back(1700000000000000000ull + static_cast<std::uint64_t>(i) * 100000000ull);
  }
  auto m0 = std::make_shared<DetectionMap>();
  (*m0)["face.xml"] = {detection("face.xml", 10, 20, 30, 40), detection("face.xml", 1, 2, 3, 4)};
  (*m0)["eye.xml"] = {detection("eye.xml", -5, 0, 7, 9)};
  (*m0)["empty.xml"] = {};
  // One map per frame: a filled one, an empty one and a null pointer.
  c.Detections = {m0, std::make_shared<DetectionMap>(), nullptr};
  // The comparisons link frames 0 to 1 and 1 to 2 by their ids; the second has threshold 255, the
  // top of its range.
  c.Comparisons = {{c.Guids[0], c.Guids[1], 12345, 25}, {c.Guids[1], c.Guids[2], 0, 255}};
  c.Salt = bytesOf("0123456789abcdef");
  c.PBKDF2Iter = 600000;
  return c;
}

// Decodes only the first value; any further messages stay unread.
Result<Clip> decodeOne(const Buf& stream) {
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  return dec.decode();
}

// ---- the encoder's bytes ----

TEST(RecordEncoding, IntegerAndFloatForms) {
  struct Case {
    std::uint64_t v;
    const char* bytes;
  };
  // Up to 127 a value is its own byte; above that a lead byte FF, FE, FC or F8 says that one, two,
  // four or eight big-endian bytes follow, and the shortest form is used, so 256 needs two bytes
  // and is FE 01 00.
  for (const Case& c : {Case{0, "00"}, {127, "7F"}, {128, "FF 80"}, {255, "FF FF"}, {256, "FE 01 00"},
                        {1000, "FE 03 E8"}, {83886080, "FC 05 00 00 00"},
                        {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}}) {
    Buf out;
    recordwire::putUint(out, c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
  }
  struct SCase {
    std::int64_t v;
    const char* bytes;
  };
  // Signed values are folded onto unsigned ones first: v becomes 2v and a negative v becomes
  // -2v-1, so -1 is 01, -64 is 7F in one byte, -65 is 129, written FF 81, and 600000 becomes
  // 1200000, three bytes after FD.
  for (const SCase& c : {SCase{0, "00"}, {1, "02"}, {-1, "01"}, {16, "20"}, {64, "FF 80"}, {-64, "7F"},
                         {-65, "FF 81"}, {600000, "FD 12 4F 80"}}) {
    Buf out;
    recordwire::putInt(out, c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
  }
  Buf f;
  recordwire::putFloat(f, 1.0);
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

// 646 bytes of clip schema definitions plus a four-byte value message.
TEST(RecordEncoding, EmptyClipIs650Bytes) {
  auto enc = encodeClip(Clip{});
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), 650u);
  EXPECT_EQ(*enc, hex(kEmptyClip));
  // The value message is count 3, type id 64 as FF 80, then only the end marker, since no field of
  // a zero clip is sent.
  EXPECT_EQ(Buf(enc->end() - 4, enc->end()), hex("03 FF 80 00"));
  Buf defs = definitions(recordwire::clipSchema());
  ASSERT_EQ(defs.size(), 646u);
  // The definitions equal the clip schema encoded alone, so cutting 646 bytes off a fresh
  // encoder's output reaches its first value.
  EXPECT_EQ(Buf(enc->begin(), enc->begin() + 646), defs);
  // A stream encoder writes the same bytes.
  Buf stream;
  VectorWriter w(stream);
  RecordEncoder e(w);
  ASSERT_TRUE(e.encode(Clip{}).has_value());
  EXPECT_EQ(stream, *enc);
}

TEST(RecordEncoding, DefinitionOrderAndIds) {
  // The ids in the order their definitions are sent, which is not rising order.
  const std::int64_t order[] = {64, 65, 71, 70, 69, 66, 67, 68, 73, 72, 74};
  Buf defs = definitions(recordwire::clipSchema());
  Bytes all = Bytes::copyOf(defs.data(), defs.size());
  std::size_t at = 0;
  for (std::int64_t id : order) {
    // Each message is a byte count followed by a body that starts with the signed type id; a
    // definition carries the negated id, so 64 reads as -64.
    recordwire::Cursor c{all, at};
    auto size = c.getUint();
    ASSERT_TRUE(size.has_value());
    const std::size_t bodyStart = c.pos;
    auto tid = c.getInt();
    ASSERT_TRUE(tid.has_value());
    EXPECT_EQ(*tid, -id);
    // Skips the rest of the body, measuring the count from where the body starts.
    at = bodyStart + *size;
  }
  // The walk ends exactly at the end: no bytes lie between or after the eleven messages.
  EXPECT_EQ(at, defs.size());
}

TEST(RecordEncoding, PointAndMapDefinitions) {
  const auto& schema = recordwire::clipSchema();
  // schema[7] and schema[3] are pinned as whole messages, byte count included.
  EXPECT_EQ(recordwire::definitionMessage(schema[7]),
            hex("1F FF 87 03 01 01 05 50 6F 69 6E 74 01 FF 88 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00"));
  EXPECT_EQ(recordwire::definitionMessage(schema[3]), hex("0F FF 8B 04 01 02 FF 8C 00 01 0C 01 FF 8A 00 00"));
}

TEST(RecordEncoding, WidthAndHeightValueMessage) {
  Clip c;
  c.Width = 640;
  c.Height = 480;
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // One count byte and eleven body bytes follow the definitions.
  ASSERT_EQ(enc->size(), 646u + 12u);
  // Traced: count 0B, type 64 as FF 80, delta 2 to field 1 (Width), 640 as FE 02 80, delta 1 to
  // Height, 480 as FE 01 E0, end marker 00.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("0B FF 80 02 FE 02 80 01 FE 01 E0 00"));
}

TEST(RecordEncoding, FaceDetectionRecord) {
  Clip c;
  auto m = std::make_shared<DetectionMap>();
  (*m)["face.xml"] = {detection("face.xml", 10, 20, 30, 40)};
  c.Detections = {m};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // The certainty 1.0 appears here in the same three-byte form as in IntegerAndFloatForms.
  const Buf record =
      hex("01 08 66 61 63 65 2E 78 6D 6C 01 01 03 01 01 14 01 28 00 01 01 3C 01 50 00 00 01 FE F0 3F 00");
  // Detections is field 4: one map, one entry keyed face.xml, one detection, then the clip's end.
  const Buf body = cat({hex("FF 80 05 01 01 08 66 61 63 65 2E 78 6D 6C 01"), record, hex("00")});
  // The body is under 128 bytes, so its count is one byte equal to its size.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), cat({Buf{static_cast<std::uint8_t>(body.size())}, body}));
}

TEST(RecordEncoding, ZeroRectangleIsSent) {
  Clip c;
  // A default detection: no title, zero versions, a zero region and zero certainty.
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {Detection{}}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  // The detection: only its region (field 4) is sent, as a zero rectangle.
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 05 01 01 01 61 01 05 01 00 01 00 00 00 00"));
}

TEST(RecordEncoding, NegativeZeroCertaintyIsLeftOut) {
  Clip c;
  Detection d;
  // -0.0 compares equal to zero, so the certainty is left out like a plain zero and the bytes
  // equal the zero-rectangle case.
  d.DetectionCertainty = -0.0f;
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {d}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 05 01 01 01 61 01 05 01 00 01 00 00 00 00"));
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  const float got = back->Detections.at(0)->at("a").at(0).DetectionCertainty;
  EXPECT_EQ(got, 0.0f);
  // The absent field decodes as positive zero, so the sign does not survive.
  EXPECT_FALSE(std::signbit(got));
}

TEST(RecordEncoding, ListElementsAreAllSent) {
  Clip c;
  // Zero timestamps, an empty frame and a null map are still written as elements, so each list
  // keeps its length and positions.
  c.Timestamps = {0, 5, 0};
  c.PixelMats = {Bytes(), bytesOf("x")};
  c.Detections = {nullptr};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(Buf(enc->begin() + 646, enc->end()), hex("10 FF 80 01 02 00 01 78 04 01 00 05 03 00 05 00 00"));
}

// ---- round trips ----

TEST(RecordEncoding, FullClipRoundTrip) {
  Clip c = fullClip();
  // A frame as long as real ones, next to the short frames of the fixture.
  Buf large(4096);
  for (std::size_t j = 0; j < large.size(); ++j) large[j] = static_cast<std::uint8_t>(j * 3);
  c.PixelMats.push_back(Bytes(std::move(large)));
  // The id and timestamp for the fourth frame keep all three per-frame lists at four entries.
  c.Guids.push_back(bytesOf(std::string(16, 'z')));
  c.Timestamps.push_back(1700000000300000000ull);
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  Bytes whole = Bytes::copyOf(enc->data(), enc->size());
  // whole lives until the end of the test, so slices of it can be located by address.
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
    // True when b's bytes lie within whole's buffer, that is, when b refers to the input instead
    // of a copy.
    return b.data() >= whole.data() && b.data() + b.size() <= whole.data() + whole.size();
  };
  for (const Bytes& px : back->PixelMats) EXPECT_EQ(inside(px), px.size() >= recordwire::copyBelow) << px.size();
  // The 4096-byte frame must be a slice, which requires copyBelow to be at most 4096.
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
  // Each integer field at an end of its range: the largest unsigned, the smallest and largest
  // signed, and -1 for PBKDF2Iter.
  c.Width = UINT64_MAX;
  c.Types = INT64_MIN;
  c.Channels = INT64_MAX;
  c.PBKDF2Iter = -1;
  c.Timestamps = {UINT64_MAX, 0, 1};
  Detection d = detection("x", INT64_MIN, INT64_MAX, -1, 0);
  d.DetectionCertainty = std::numeric_limits<float>::infinity();
  d.DetectionMinorVersion = UINT64_MAX;
  // An empty map key, an infinite certainty and the largest minor version must also survive.
  c.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"", {d}}})};
  auto enc = encodeClip(c);
  ASSERT_TRUE(enc.has_value());
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(*back, c);
  // A zero clip round-trips to an equal zero clip.
  EXPECT_TRUE(decodeOne(*encodeClip(Clip{})).value() == Clip{});
}

TEST(RecordEncoding, TrailingBytesAfterTheValueAreNotRead) {
  auto enc = encodeClip(fullClip());
  ASSERT_TRUE(enc.has_value());
  // FF 80 opens a count of 128 bytes of which only one follows, so decoding fails if it reads past
  // the first value.
  enc->insert(enc->end(), {0xFF, 0x80, 0x12});
  auto back = decodeOne(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, fullClip());
}

// ---- the stream form ----

// Hands out at most step bytes a read, to exercise partial reads.
class TrickleReader final : public Reader {
 public:
  // Holds a reference: data must outlive the reader.
  TrickleReader(const Buf& data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // An empty buffer reads zero bytes; ErrEOF comes only after every byte was handed out.
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return fail(ErrEOF);
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Buf& data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(RecordStream, OneEncoderManyValues) {
  Buf stream;
  VectorWriter w(stream);
  RecordEncoder enc(w);
  std::vector<Clip> clips{fullClip(), Clip{}, fullClip()};
  clips[1].Width = 640;
  // A 200000-byte frame that spans many reads at the 1- and 7-byte steps.
  clips[2].PixelMats.push_back(Bytes(Buf(200000, 7)));
  clips[2].Guids.push_back(bytesOf("g"));
  clips[2].Timestamps.push_back(9);
  for (const auto& c : clips) ASSERT_TRUE(enc.encode(c).has_value());
  // Definitions are sent once.
  auto single = encodeClip(clips[0]);
  ASSERT_TRUE(single.has_value());
  auto second = encodeClip(clips[1]);
  // The stream starts with exactly what a standalone encode of the first clip gives.
  ASSERT_EQ(Buf(stream.begin(), stream.begin() + single->size()), *single);
  // Then the second clip's value alone, without definitions.
  ASSERT_EQ(Buf(stream.begin() + single->size(), stream.begin() + single->size() + second->size() - 646),
            Buf(second->begin() + 646, second->end()));

  // Read steps of 1 byte, 7 bytes and 1 MiB.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    TrickleReader r(stream, step);
    RecordDecoder dec(r);
    for (const auto& c : clips) {
      auto got = dec.decode();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c);
    }
    // After the third clip the stream ends between messages, a plain ErrEOF.
    auto end = dec.decode();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is(ErrEOF)) << end.error().message();
  }
  // The buffer form must read the same three clips and end the same way.
  RecordDecoder whole(Bytes::copyOf(stream.data(), stream.size()));
  for (const auto& c : clips) EXPECT_EQ(whole.decode().value(), c);
  EXPECT_TRUE(whole.decode().error().is(ErrEOF));
}

TEST(RecordStream, EndsOfTheData) {
  const Buf enc = *encodeClip(fullClip());
  struct Case {
    const char* name;
    Buf data;
    bool normalEnd;
  };
  // Only the empty source is a normal end; any cut after the first byte, even right after complete
  // definitions, is ErrUnexpectedEOF. FE asks for two count bytes and gets one.
  const std::vector<Case> cases = {
      {"empty source", {}, true},
      {"after the definitions", Buf(enc.begin(), enc.begin() + 646), false},
      {"inside a definition", Buf(enc.begin(), enc.begin() + 300), false},
      {"inside the value", Buf(enc.begin(), enc.end() - 1), false},
      {"inside a byte count", Buf{0xFE, 0x01}, false},
      {"after one definition", Buf(enc.begin(), enc.begin() + enc[0] + 1), false},
  };
  // The buffer and SpanReader forms must classify each end alike.
  for (const auto& c : cases) {
    {
      RecordDecoder dec(Bytes::copyOf(c.data.data(), c.data.size()));
      auto r = dec.decode();
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().is(ErrEOF), c.normalEnd) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().is(ErrUnexpectedEOF), !c.normalEnd) << c.name << ": " << r.error().message();
    }
    {
      SpanReader sr(c.data);
      RecordDecoder dec(sr);
      auto r = dec.decode();
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().is(ErrEOF), c.normalEnd) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().is(ErrUnexpectedEOF), !c.normalEnd) << c.name << ": " << r.error().message();
    }
  }
}

TEST(RecordStream, AnnouncedSizeIsNotTrusted) {
  // A message that claims 2^33 - 1 bytes and brings three ends unexpectedly, without
  // the decoder reserving what was claimed.
  const Buf data = hex("F8 00 00 00 01 FF FF FF FF 01 02 03");
  SpanReader sr(data);
  RecordDecoder dec(sr);
  auto r = dec.decode();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrUnexpectedEOF)) << r.error().message();
}

TEST(RecordStream, FreshEncoderPerValueRepeatsDefinitions) {
  // Each standalone encode includes all definitions, so the second set defines the same ids again.
  Buf stream = cat({*encodeClip(fullClip()), *encodeClip(fullClip())});
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  ASSERT_TRUE(dec.decode().has_value());
  auto r = dec.decode();
  ASSERT_FALSE(r.has_value());
  // Only the second value is lost; the first decoded before the repeat was read.
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
}

TEST(RecordStream, OutputErrorIsReturnedAsItIs) {
  // Static so that each failure hands back this one object and is(broken) can match it.
  static const Error broken{"broken pipe"};
  struct FailingWriter final : Writer {
    int left;
    explicit FailingWriter(int n) : left(n) {}
    Result<> write(std::span<const std::uint8_t>) override {
      // left writes succeed and then every write fails; with 12, the thirteenth is the first to
      // fail.
      if (left-- <= 0) return fail(broken);
      return {};
    }
  };
  // 0 fails the first definition, 5 a middle one, and 11 the value.
  for (int okWrites : {0, 5, 11}) {
    FailingWriter w(okWrites);
    RecordEncoder enc(w);
    auto r = enc.encode(fullClip());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(broken));
  }
  // Eleven definitions and a value: one write each.
  FailingWriter w(12);
  RecordEncoder enc(w);
  EXPECT_TRUE(enc.encode(fullClip()).has_value());
  // The second encode writes only its value, since the definitions were already sent, and that
  // write is the thirteenth.
  EXPECT_FALSE(enc.encode(fullClip()).has_value());
}

// ---- decoding by the stream's own definitions ----

WireDef rec(std::int64_t id, std::string name, std::vector<std::pair<std::string, std::int64_t>> fields) {
  // Fields pair a name with a type id; their order gives the field numbers that a value uses.
  WireDef d;
  d.id = id;
  d.form = WireDef::Record;
  d.name = std::move(name);
  d.fields = std::move(fields);
  return d;
}
// A list definition sets only its element type; the name stays empty.
WireDef list(std::int64_t id, std::int64_t elem) {
  WireDef d;
  d.id = id;
  d.form = WireDef::List;
  d.elem = elem;
  return d;
}
WireDef mapOf(std::int64_t id, std::int64_t key, std::int64_t elem) {
  WireDef d;
  d.id = id;
  d.form = WireDef::Map;
  d.key = key;
  d.elem = elem;
  return d;
}
// An array's definition carries its length as well as its element type.
WireDef array(std::int64_t id, std::int64_t elem, std::int64_t len) {
  WireDef d;
  d.id = id;
  d.form = WireDef::Array;
  d.elem = elem;
  d.len = len;
  return d;
}
// A self-encoded type has a form number and the name opaque.
WireDef selfEncoding(std::int64_t id, int form) {
  WireDef d;
  d.id = id;
  d.form = WireDef::SelfEncoding;
  d.selfForm = form;
  d.name = "opaque";
  return d;
}

// An unsigned count, as lists and maps start with.
Buf count(std::uint64_t n) {
  Buf b;
  recordwire::putUint(b, n);
  return b;
}
// A byte string, length first; also used here for string fields and map keys.
Buf bytesValue(std::string_view s) {
  Buf b;
  recordwire::putString(b, s);
  return b;
}

// A sender that numbers its types from 65 upwards in another order, sends its definitions in
// yet another order, orders record fields differently and adds fields of every other form.
Buf foreignStream(const Clip& c) {
  // Field types below 64 refer to built-in types; as written below, 2 takes sint, 3 uint, 4
  // putFloat, and 5 and 6 putString. Extra, Weird, Arr, Blob, Cx, F, B, Str and salt have no Clip
  // counterpart, and Score, Z and Note are extra fields in the nested records.
  std::vector<WireDef> defs = {
      rec(90, "Clip",
          {{"Extra", 80},       {"Salt", 5},         {"Width", 3},      {"Guids", 66},     {"Height", 3},
           {"Weird", 81},       {"PixelMats", 66},   {"Types", 2},      {"Arr", 82},       {"Detections", 70},
           {"Blob", 83},        {"Channels", 2},     {"Comparisons", 75}, {"Cx", 7},       {"SourceData", 6},
           {"F", 4},            {"B", 1},            {"Timestamps", 77}, {"PBKDF2Iter", 2}, {"Str", 6},
           {"salt", 5}}),
      list(66, 5),
      list(70, 71),
      mapOf(71, 6, 72),
      list(72, 73),
      rec(73, "Det",
          {{"DetectionCertainty", 4}, {"Score", 4}, {"DetectionRegion", 74}, {"DetectionTitle", 6},
           {"DetectionPostfix", 6}, {"DetectionMinorVersion", 3}, {"DetectionMajorVersion", 3}}),
      rec(74, "", {{"Max", 76}, {"Z", 2}, {"Min", 76}}),
      rec(76, "", {{"Y", 2}, {"X", 2}}),
      list(75, 78),
      rec(78, "Cmp", {{"Threshold", 3}, {"Guid2", 5}, {"Note", 6}, {"Guid1", 5}, {"PixelsChanged", 2}}),
      list(77, 3),
      rec(80, "Unknown", {{"A", 2}, {"Self", 84}, {"M", 85}}),
      list(84, 80),
      list(81, 85),
      mapOf(85, 2, 5),
      array(82, 2, 3),
      selfEncoding(83, 5),
  };
  // Definitions in another order than the ids: the last first.
  std::vector<WireDef> sent(defs.rbegin(), defs.rend());
  // Reversed, many definitions arrive before the types they refer to, such as list 84 before
  // record 80, so the decoder must accept references to types defined later.
  Buf out = definitions(sent);

  // Point fields in this sender's order: Y is field 0 and X field 1.
  auto point = [](const Point& p) { return RecordBytes{}.sint(0, p.Y).sint(1, p.X).end(); };
  auto detectionBytes = [&](const Detection& d) {
    RecordBytes r;
    Buf f;
    recordwire::putFloat(f, d.DetectionCertainty);
    // Certainty is left out when zero; Score, which Clip's detection lacks, is always sent.
    if (d.DetectionCertainty != 0) r.raw(0, f);
    Buf score;
    recordwire::putFloat(score, 0.25);
    r.raw(1, score);
    // The region is always sent, with Max first, an extra Z of -3 between, and Min last.
    r.raw(2, RecordBytes{}.raw(0, point(d.DetectionRegion.Max)).sint(1, -3).raw(2, point(d.DetectionRegion.Min)).end());
    if (!d.DetectionTitle.empty()) r.str(3, d.DetectionTitle);
    if (!d.DetectionPostfix.empty()) r.str(4, d.DetectionPostfix);
    if (d.DetectionMinorVersion) r.uint(5, d.DetectionMinorVersion);
    if (d.DetectionMajorVersion) r.uint(6, d.DetectionMajorVersion);
    return r.end();
  };
  // A count, then each element as a byte string.
  auto byteList = [](const std::vector<Bytes>& l) {
    Buf b = count(l.size());
    for (const auto& e : l) {
      Buf s = bytesValue(e.view());
      b.insert(b.end(), s.begin(), s.end());
    }
    return b;
  };
  // A value of the self-referential record: two levels, with a map inside.
  Buf inner = RecordBytes{}.sint(0, 7).raw(2, cat({count(1), count(4), bytesValue("xy")})).end();
  // A = -2 and Self, a list of two inner records, form the second level.
  Buf unknown = RecordBytes{}.sint(0, -2).raw(1, cat({count(2), inner, inner})).end();

  RecordBytes v;
  // Fields go out in rising number, from Extra at 0 to salt at 20, as the delta encoding requires.
  v.raw(0, unknown);
  // Salt is left out when empty, while Width and Height are sent even when zero.
  if (!c.Salt.empty()) v.str(1, c.Salt.view());
  v.uint(2, c.Width);
  v.raw(3, byteList(c.Guids));
  v.uint(4, c.Height);
  // Weird, a list of two maps: one empty and one with a single entry.
  v.raw(5, cat({count(2), count(0), cat({count(1), count(8), bytesValue("abc")})}));
  v.raw(6, byteList(c.PixelMats));
  v.sint(7, c.Types);
  // Arr is written as a count of 3 followed by three elements.
  v.raw(8, cat({count(3), count(2), count(4), count(6)}));
  {
    Buf dl = count(c.Detections.size());
    for (const auto& m : c.Detections) {
      const DetectionMap empty;
      // A null map is written as an empty one.
      const DetectionMap& mm = m ? *m : empty;
      // Entries in reverse key order: the receiver must not depend on the order.
      Buf entries = count(mm.size());
      for (auto it = mm.rbegin(); it != mm.rend(); ++it) {
        Buf k = bytesValue(it->first);
        entries.insert(entries.end(), k.begin(), k.end());
        Buf l = count(it->second.size());
        for (const auto& d : it->second) {
          Buf db = detectionBytes(d);
          l.insert(l.end(), db.begin(), db.end());
        }
        entries.insert(entries.end(), l.begin(), l.end());
      }
      dl.insert(dl.end(), entries.begin(), entries.end());
    }
    v.raw(9, dl);
  }
  // Blob, the self-encoded type, travels as a byte string.
  v.raw(10, bytesValue("\x01\x02\x03 opaque"));
  v.sint(11, c.Channels);
  {
    Buf cl = count(c.Comparisons.size());
    for (const auto& cmp : c.Comparisons) {
      RecordBytes r;
      // A zero threshold, zero PixelsChanged and empty ids are left out; the extra Note is always
      // sent.
      if (cmp.Threshold) r.uint(0, cmp.Threshold);
      if (!cmp.Guid2.empty()) r.str(1, cmp.Guid2.view());
      r.str(2, "note");
      if (!cmp.Guid1.empty()) r.str(3, cmp.Guid1.view());
      if (cmp.PixelsChanged) r.sint(4, cmp.PixelsChanged);
      Buf rb = r.end();
      cl.insert(cl.end(), rb.begin(), rb.end());
    }
    v.raw(12, cl);
  }
  // Cx, of type 7, is written as two floats.
  Buf cx;
  recordwire::putFloat(cx, 1.5);
  recordwire::putFloat(cx, -2.0);
  v.raw(13, cx);
  v.str(14, c.SourceData);
  Buf fl;
  recordwire::putFloat(fl, 3.25);
  v.raw(15, fl);
  // B, of type 1, is written as the unsigned value 1.
  v.uint(16, 1);
  {
    Buf tl = count(c.Timestamps.size());
    for (auto t : c.Timestamps) recordwire::putUint(tl, t);
    v.raw(17, tl);
  }
  v.sint(18, c.PBKDF2Iter);
  v.str(19, "trailing text");
  // The field named salt differs from Salt only in case, and the clip must still match, so names
  // are compared exactly.
  v.str(20, "not the salt: names match with case");
  // The value message uses this sender's Clip id, 90.
  Buf value = recordwire::valueMessage(90, v.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(RecordDecoding, ForeignNumberingOrderAndExtraFields) {
  const Clip c = fullClip();
  Buf stream = foreignStream(c);
  auto back = decodeOne(stream);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Fields are matched by name, so the foreign numbering, order and extra fields still yield the
  // same clip.
  EXPECT_EQ(*back, c);
}

TEST(RecordDecoding, MapEntryOrderDoesNotMatter) {
  Clip c;
  auto m = std::make_shared<DetectionMap>();
  (*m)["a.xml"] = {detection("a.xml", 1, 1, 2, 2)};
  (*m)["b.xml"] = {detection("b.xml", 3, 3, 4, 4)};
  (*m)["c.xml"] = {detection("c.xml", 5, 5, 6, 6), detection("c.xml", 7, 7, 8, 8)};
  // A null map follows the filled one, as in the fixture.
  c.Detections = {m, nullptr};
  auto forward = decodeOne(*encodeClip(c));
  // foreignStream writes map entries in reverse key order; both decodes must give the same clip.
  auto reversed = decodeOne(foreignStream(c));
  ASSERT_TRUE(forward.has_value());
  ASSERT_TRUE(reversed.has_value()) << reversed.error().message();
  EXPECT_EQ(*forward, c);
  EXPECT_EQ(*reversed, c);
}

// The live-view node's older record: no Salt and no PBKDF2Iter.
struct OldClip {
  // The first ten fields of Clip, with the same names and order.
  std::vector<Bytes> PixelMats;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::int64_t Types = 0;
  std::vector<DetectionMapPtr> Detections;
  std::vector<Comparison> Comparisons;
  std::int64_t Channels = 0;
  std::vector<Bytes> Guids;
  std::string SourceData;
  std::vector<std::uint64_t> Timestamps;
};

}  // namespace

// Declared outside the unnamed namespace, because a specialization of recordwire::RecordSchema
// must be in a namespace that encloses recordwire.
template <>
struct recordwire::RecordSchema<OldClip> {
  static constexpr std::string_view name = "Clip";
  // Names are matched against the stream's definition; the sent fields not listed here are read
  // past and dropped.
  static constexpr auto fields = std::tuple{
      field("PixelMats", &OldClip::PixelMats), field("Width", &OldClip::Width),
      field("Height", &OldClip::Height), field("Types", &OldClip::Types),
      field("Detections", &OldClip::Detections), field("Comparisons", &OldClip::Comparisons),
      field("Channels", &OldClip::Channels), field("Guids", &OldClip::Guids),
      field("SourceData", &OldClip::SourceData), field("Timestamps", &OldClip::Timestamps)};
};

namespace {

TEST(RecordDecoding, OlderRecordDropsNewerFields) {
  const Clip c = fullClip();
  auto enc = encodeClip(c);
  RecordDecoder dec(Bytes::copyOf(enc->data(), enc->size()));
  // decodeAs reads the value into OldClip by OldClip's schema instead of Clip's.
  auto old = dec.decodeAs<OldClip>();
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->PixelMats, c.PixelMats);
  EXPECT_EQ(old->Width, c.Width);
  EXPECT_EQ(old->Guids, c.Guids);
  EXPECT_EQ(old->Timestamps, c.Timestamps);
  EXPECT_EQ(old->Comparisons, c.Comparisons);
  EXPECT_EQ(old->SourceData, c.SourceData);
}

TEST(RecordDecoding, NewerRecordLeavesMissingFieldsZero) {
  Clip c = fullClip();
  c.Salt = Bytes();
  c.PBKDF2Iter = 0;
  auto schema = recordwire::clipSchema();
  // The first ten fields end at Timestamps, so Salt and PBKDF2Iter are cut from the sent
  // definition.
  schema[0].fields.resize(10);
  auto enc = *encodeClip(c);
  // The value, encoded by the full schema, holds no field past Timestamps because Salt and
  // PBKDF2Iter are zero, so it is also valid under the shortened definition.
  Buf stream = cat({definitions(schema), Buf(enc.begin() + 646, enc.end())});
  auto back = decodeOne(stream);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->Salt.empty());
  EXPECT_EQ(back->PBKDF2Iter, 0);
}

// ---- refusals ----

Buf clipValue(const Clip& c) {
  auto enc = *encodeClip(c);
  return Buf(enc.begin() + 646, enc.end());
}

// The Clip schema with one field's type replaced.
Buf schemaWith(std::size_t def, std::size_t fieldIndex, std::int64_t id) {
  auto schema = recordwire::clipSchema();
  schema[def].fields[fieldIndex].second = id;
  return definitions(schema);
}

Buf withValue(const Buf& defs, const Buf& record, std::int64_t id = 64) {
  return cat({defs, recordwire::valueMessage(id, record)});
}

TEST(RecordDecoding, MalformedInputIsRefused) {
  const Buf defs = definitions(recordwire::clipSchema());
  Clip withThreshold;
  // One comparison with only Threshold set, to 1.
  withThreshold.Comparisons = {{Bytes(), Bytes(), 0, 1}};
  Buf thresholdValue = clipValue(withThreshold);
  // Threshold 1 is the byte just before the record ends; make it 256 (FE 01 00).
  Buf big256 = thresholdValue;
  {
    auto pos = big256.end() - 4;  // ... 04 01 00 00: delta, value, comparison end, clip end
    ASSERT_EQ(*(pos + 1), 0x01);
    big256.erase(pos + 1);
    big256.insert(pos + 1, {0xFE, 0x01, 0x00});
    // The value message's count is one byte, so it becomes the new size minus that byte; this
    // holds while the body stays under 128 bytes.
    big256.front() = static_cast<std::uint8_t>(big256.size() - 1);
  }
  Clip withDet;
  withDet.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {detection("a", 0, 0, 1, 1)}}})};
  Buf detValue = clipValue(withDet);
  // Certainty 1.0 is FE F0 3F; make it 1e39 (beyond float) as eight bytes.
  Buf hugeCert = detValue;
  {
    const Buf one = hex("FE F0 3F");
    // Finds the first occurrence of 1.0's three-byte float form.
    auto it = std::search(hugeCert.begin(), hugeCert.end(), one.begin(), one.end());
    ASSERT_NE(it, hugeCert.end());
    Buf f;
    // 1e39 is beyond the largest 32-bit float, so the certainty cannot be stored.
    recordwire::putFloat(f, 1e39);
    it = hugeCert.erase(it, it + 3);
    hugeCert.insert(it, f.begin(), f.end());
    hugeCert.front() = static_cast<std::uint8_t>(hugeCert.size() - 1);
  }

  // Deep is a list of itself; deep nests 501 one-element counts, each opening another level.
  auto selfList = definitions({rec(64, "Clip", {{"Width", 3}, {"Deep", 65}}), list(65, 65)});
  Buf deep = count(1);
  for (int i = 0; i < 500; ++i) deep = cat({count(1), deep});
  // R is a record whose only field is itself; each 01 in deepRec steps into field R once more, 500
  // levels in all.
  auto selfRec = definitions({rec(64, "Clip", {{"Width", 3}, {"R", 65}}), rec(65, "R", {{"R", 65}})});
  Buf deepRec = hex("00");
  for (int i = 0; i < 500; ++i) deepRec = cat({hex("01"), deepRec});

  struct Case {
    const char* name;
    Buf data;
  };
  // Traced by delta: 0D is field 12, one past PBKDF2Iter; 0C 01 01 sets field 11 and then names
  // field 12; 01 64 gives PixelMats a count of 100 with few bytes behind it; 03 FE 02 80 sets
  // Height to 640 and stops without the end marker.
  const std::vector<Case> cases = {
      {"second definition of an id", cat({defs, definitions({recordwire::clipSchema()[1]}), clipValue(Clip{})})},
      {"definition below 64", cat({definitions({list(63, 5)}), defs, clipValue(Clip{})})},
      {"definition of a predeclared id", cat({definitions({list(6, 5)}), defs, clipValue(Clip{})})},
      {"Width sent as a signed integer", cat({schemaWith(0, 1, 2), clipValue(Clip{})})},
      {"Width sent as a list", cat({schemaWith(0, 1, 65), clipValue(Clip{})})},
      {"Salt sent as a string", cat({schemaWith(0, 10, 6), clipValue(Clip{})})},
      {"Title sent as bytes", cat({schemaWith(5, 0, 5), clipValue(Clip{})})},
      {"Certainty sent as an integer", cat({schemaWith(5, 5, 2), clipValue(Clip{})})},
      {"Region sent as a list", cat({schemaWith(5, 4, 65), clipValue(Clip{})})},
      {"Threshold above 255", cat({defs, big256})},
      {"certainty beyond 32 bits", cat({defs, hugeCert})},
      {"integer of nine bytes", withValue(defs, hex("03 F7 01 02 03 04 05 06 07 08 09 00"))},
      {"integer lead byte 80", withValue(defs, hex("03 80 00"))},
      {"field past the last", withValue(defs, hex("0D 05 00"))},
      {"field delta after the last", withValue(defs, hex("0C 01 01 00"))},
      {"count past the end", withValue(defs, hex("01 64 01 02 00"))},
      {"byte string past the end", withValue(defs, hex("01 01 64 00"))},
      {"string past the end", withValue(defs, hex("09 64 41 00"))},
      {"value of an undefined type", withValue(defs, hex("00"), 99)},
      {"value of a predeclared type", withValue(defs, hex("00"), 2)},
      {"value type id 0", cat({defs, hex("02 00 00")})},
      {"empty message", cat({defs, hex("00")})},
      {"no field matches", withValue(definitions({rec(64, "Clip", {{"width", 3}, {"Other", 6}})}), hex("01 05 00"))},
      {"value type is a list", withValue(definitions({list(64, 5)}), hex("00"))},
      {"message of 2^33 bytes", hex("F8 00 00 00 02 00 00 00 00 FF 80 00")},
      {"byte count of nine bytes", hex("F7 00 00 00 00 00 00 00 00 03")},
      {"definition with trailing bytes", cat({hex("0A FF 81 02 01 00 01 0A 00 00 00"), defs})},
      {"definition with two forms", cat({hex("0D FF 81 02 01 00 01 0A 00 01 01 00 00 00"), defs})},
      {"definition with no form", cat({hex("03 FF 81 00"), defs})},
      {"definition form number past the last", cat({hex("04 FF 81 08 00"), defs})},
      {"definition of a list without element", cat({hex("07 FF 81 02 01 00 00 00"), defs})},
      {"definition referring to id 0", cat({hex("09 FF 81 02 01 00 01 00 00 00"), defs})},
      {"self-referential list nested too deeply", withValue(selfList, cat({hex("02"), deep, hex("00")}))},
      {"self-referential record nested too deeply", withValue(selfRec, cat({hex("02"), deepRec, hex("00")}))},
      {"skipped field of an undefined type", withValue(definitions({rec(64, "Clip", {{"Width", 3}, {"X", 99}})}), hex("02 00 00"))},
      {"skipped interface value", withValue(definitions({rec(64, "Clip", {{"Width", 3}, {"X", 8}})}), hex("02 00 00"))},
      {"local field of an undefined type", withValue(definitions({rec(64, "Clip", {{"PixelMats", 99}})}), hex("00"))},
      {"record without end marker", withValue(defs, hex("03 FE 02 80"))},
  };
  // Each case must be refused as malformed, not as an end of data, both from a buffer and through
  // a reader.
  for (const auto& c : cases) {
    auto r = decodeOne(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << c.name << ": " << r.error().message();
    SpanReader sr(c.data);
    RecordDecoder dec(sr);
    auto s = dec.decode();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().is(ErrMalformedRecord)) << c.name << ": " << s.error().message();
  }
}

TEST(RecordDecoding, AcceptedEdgeValues) {
  const Buf defs = definitions(recordwire::clipSchema());
  // Infinity fits a 32-bit float; a longer integer form than needed is read as its value.
  Clip inf;
  Detection d = detection("a", 0, 0, 1, 1);
  d.DetectionCertainty = -std::numeric_limits<float>::infinity();
  inf.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {d}}})};
  auto r = decodeOne(*encodeClip(inf));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, inf);
  // Delta 2 to Width, then 5 in the two-byte form FE 00 05.
  auto wide = decodeOne(withValue(defs, hex("02 FE 00 05 00")));
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  EXPECT_EQ(wide->Width, 5u);
  // A record with no fields at all matches trivially.
  auto none = decodeOne(withValue(definitions({rec(64, "Clip", {})}), hex("00")));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, Clip{});
}

TEST(RecordDecoding, TinyElementsCannotMakeAHugeValue) {
  // Two million empty comparisons: two megabytes on the wire, far more once decoded.
  const std::size_t n = 2'000'000;
  // Delta 6 to Comparisons, a count of two million, one end marker per empty comparison record,
  // then the clip's end.
  Buf value = cat({hex("06"), count(n), Buf(n, 0x00), hex("00")});
  auto r = decodeOne(withValue(definitions(recordwire::clipSchema()), value));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
  // Clips of realistic shape stay well inside: 6000 frames without detections.
  Clip c;
  // 6000 frames, each with one element in all five per-frame lists.
  for (int i = 0; i < 6000; ++i) {
    c.PixelMats.push_back(Bytes());
    c.Guids.push_back(Bytes());
    c.Timestamps.push_back(0);
    c.Detections.push_back(std::make_shared<DetectionMap>());
    c.Comparisons.push_back(Comparison{});
  }
  auto back = decodeOne(*encodeClip(c));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(RecordDecoding, ShortByteStringsDoNotHoldThePayload) {
  Clip c = fullClip();
  // 4096-byte frames, large enough to be slices of the input, as the round-trip test requires.
  for (auto& px : c.PixelMats) px = Bytes(Buf(4096, 1));
  const Buf enc = *encodeClip(c);
  // Shared so that the test can count payload's holders.
  auto payload = std::make_shared<const Buf>(enc);
  Result<Clip> back = fail(ErrEOF);
  {
    // The decoder gets a byte string that shares ownership of payload, and it is destroyed before
    // the checks.
    RecordDecoder dec(Bytes(payload, payload->data(), payload->size()));
    back = dec.decode();
  }
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  // After the decoder is gone, the frames still share payload.
  EXPECT_GT(payload.use_count(), 1);  // the frames are slices of it
  // New frames, as encryption and decryption make them, leave nothing holding the payload:
  // not the ids, the salt, the compared ids or an empty byte string.
  for (auto& px : back->PixelMats) px = Bytes::copyOf(px.data(), px.size());
  // Only the local pointer is left, so no other decoded byte string refers into the payload.
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_EQ(*back, c);
}

TEST(RecordDecoding, DecoderStaysFailed) {
  Buf bad = withValue(definitions(recordwire::clipSchema()), hex("0D 05 00"));
  // A valid value follows the bad one; the decoder must not resume at it.
  Buf stream = cat({bad, clipValue(Clip{})});
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  EXPECT_FALSE(dec.decode().has_value());
  auto again = dec.decode();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrMalformedRecord));
}


// What a reader of the stream sees: the clips, then the error that ended the stream.
struct Outcome {
  std::vector<Clip> clips;
  std::string end;
};

// Decodes until the first error and keeps its message, so a clean end is recorded too.
Outcome decodeByReader(const Buf& stream) {
  SpanReader sr(stream);
  RecordDecoder dec(sr);
  Outcome o;
  for (;;) {
    auto c = dec.decode();
    if (!c) {
      o.end = c.error().message();
      return o;
    }
    o.clips.push_back(std::move(*c));
  }
}

// The fed form as an event loop drives it: frames each message, then hands it over.
Outcome decodeByFeeding(const Buf& stream) {
  RecordDecoder dec;
  Outcome o;
  std::size_t pos = 0;
  for (;;) {
    // messageHead reads just the byte count: an error when it can never be valid, empty while it
    // is incomplete, otherwise its own length and the announced size.
    auto head = recordwire::messageHead(std::span(stream).subspan(pos));
    if (!head) {
      o.end = head.error().message();
      return o;
    }
    // With no head, or a body not fully in the buffer, end learns whether bytes were left over and
    // decides between a clean end and a cut one.
    if (!*head || stream.size() - pos - (*head)->countBytes < (*head)->size) {
      o.end = dec.end(pos != stream.size()).error().message();
      return o;
    }
    const std::size_t at = pos + (*head)->countBytes;
    pos = at + static_cast<std::size_t>((*head)->size);
    // take gets one body without its count and returns a clip for a value and none for a
    // definition.
    auto c = dec.take(Bytes::copyOf(stream.data() + at, pos - at));
    if (!c) {
      o.end = c.error().message();
      return o;
    }
    if (*c) o.clips.push_back(std::move(**c));
  }
}

TEST(RecordStream, FedFormDecodesAsTheReaderForm) {
  const Buf one = *encodeClip(fullClip());
  Buf many;
  VectorWriter w(many);
  RecordEncoder enc(w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode(fullClip()).has_value());
  Buf junk(512);
  // Fixed bytes from i*131+7, the same on every run.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  struct Case {
    const char* name;
    Buf data;
    std::size_t clips;
  };
  // Each count is the number of clips before the fault; F7 would need nine count bytes, one more
  // than the eight after F8.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one stream of three values", many, 3},
      {"after the definitions", Buf(one.begin(), one.begin() + 646), 0},
      {"inside a definition", Buf(one.begin(), one.begin() + 300), 0},
      {"inside the second value", Buf(many.begin(), many.end() - 5), 2},
      {"inside a byte count", cat({one, Buf{0xFE, 0x01}}), 1},
      {"byte count of nine bytes", cat({one, Buf{0xF7}}), 1},
      {"message too large", hex("F8 02 00 00 00 00 00 00 00 01"), 0},
      {"repeated definitions", cat({one, one}), 1},
      {"damaged value", withValue(definitions(recordwire::clipSchema()), hex("0D 05 00")), 0},
      {"garbage", junk, 0},
  };
  // The reader form is checked against the expected count; the fed form must match its clips and
  // its final message exactly.
  for (const auto& c : cases) {
    const Outcome byReader = decodeByReader(c.data);
    const Outcome byFeeding = decodeByFeeding(c.data);
    EXPECT_EQ(byReader.clips.size(), c.clips) << c.name;
    EXPECT_EQ(byFeeding.clips, byReader.clips) << c.name;
    EXPECT_EQ(byFeeding.end, byReader.end) << c.name;
  }
}

TEST(RecordStream, FedFormAdmitsALargeMessageByItsFirstBytes) {
  RecordDecoder dec;
  // FF 81 is the signed form of -65, a definition's negated id; FF 80 is 64, a value of type 64.
  const Buf definition = hex("FF 81 01 02"), value = hex("FF 80 01 02");
  // Before any message was taken, and after one.
  for (int round = 0; round < 2; ++round) {
    // A 1000-byte definition and a 2^30-byte value are admitted, but a 2^30-byte definition is
    // refused, so definitions are held to a smaller size.
    EXPECT_EQ(dec.admit(1000, definition), true);
    EXPECT_EQ(dec.admit(std::uint64_t{1} << 30, value), true);
    auto r = dec.admit(std::uint64_t{1} << 30, definition);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
    // Until the whole type id is in, nothing is decided: the caller asks again.
    for (const Buf& cut : {Buf{}, hex("FF")})
      EXPECT_EQ(dec.admit(std::uint64_t{1} << 30, cut), false) << cut.size();
    // An id that no more bytes can make whole is refused at once.
    EXPECT_FALSE(dec.admit(std::uint64_t{1} << 30, hex("F0")).has_value());
    // Taking a real definition, schema[0] and then schema[1], puts the second round after a taken
    // message without defining any id twice.
    const Buf msg = definitions({recordwire::clipSchema()[static_cast<std::size_t>(round)]});
    const auto head = recordwire::messageHead(msg);
    ASSERT_TRUE(head.has_value() && head->has_value());
    const std::size_t at = (*head)->countBytes;
    ASSERT_TRUE(dec.take(Bytes::copyOf(msg.data() + at, msg.size() - at)).has_value());
  }
}

TEST(RecordStream, FedFormRefusesABadDefinitionAtOnce) {
  WireDef bad;
  bad.id = 3;  // a reserved id
  bad.name = "X";
  const Buf msg = recordwire::definitionMessage(bad);
  auto head = recordwire::messageHead(msg);
  ASSERT_TRUE(head.has_value() && head->has_value());
  RecordDecoder dec;
  // take refuses the reserved id at once, before any value arrives.
  auto r = dec.take(Bytes::copyOf(msg.data() + (*head)->countBytes, msg.size() - (*head)->countBytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
  // end still reports the refusal, since the decoder stays failed.
  EXPECT_TRUE(dec.end(false).error().is(ErrMalformedRecord));
}

TEST(RecordStream, TypeDefinitionsPerStreamAreBounded) {
  // Definitions spread over the values of one stream count together.
  const auto streamOf = [](std::size_t extraDefs, std::size_t nameLength) {
    Buf out;
    VectorWriter w(out);
    RecordEncoder enc(w);
    EXPECT_TRUE(enc.encode(fullClip()).has_value());
    // Extra lists with ids from 100 upward go into out beside the encoder's output; after every
    // hundredth, one more value is encoded.
    for (std::size_t i = 0; i < extraDefs; ++i) {
      WireDef d = list(static_cast<std::int64_t>(100 + i), 5);
      d.name = std::string(nameLength, 'n');
      out = cat({out, definitions({d})});
      if (i % 100 == 99) {
        EXPECT_TRUE(enc.encode(fullClip()).has_value());
      }
    }
    EXPECT_TRUE(enc.encode(fullClip()).has_value());
    return out;
  };
  struct Case {
    const char* name;
    Buf stream;
    bool refused;
  };
  // 11 schema definitions plus maxDefinitions - 11 extras reach the count limit exactly, and - 10
  // is one over; forty 6 KiB names pass and fifty do not, and a single 300 KiB name fails alone.
  const std::vector<Case> cases = {
      {"the clip schema and many more types", streamOf(recordwire::maxDefinitions - 11, 8), false},
      {"one definition too many", streamOf(recordwire::maxDefinitions - 10, 8), true},
      {"few definitions of long names", streamOf(40, 6 << 10), false},
      {"definitions too large in all", streamOf(50, 6 << 10), true},
      {"one definition larger than the limit", cat({definitions({[] {
                                                      WireDef d = rec(64, std::string(300 << 10, 'C'), {});
                                                      return d;
                                                    }()}),
                                                    clipValue(Clip{})}),
       true},
  };
  for (const auto& c : cases) {
    // A three-byte step spreads each definition over many reads; 1 MiB reads in far larger pieces.
    for (std::size_t step : {std::size_t{3}, std::size_t{1} << 20}) {
      TrickleReader r(c.stream, step);
      RecordDecoder dec(r);
      // A placeholder for the loop, which decodes until the first error.
      Result<Clip> got = fail(ErrEOF);
      do got = dec.decode();
      while (got.has_value());
      if (c.refused)
        EXPECT_TRUE(got.error().is(ErrMalformedRecord)) << c.name << ": " << got.error().message();
      else
        EXPECT_TRUE(got.error().is(ErrEOF)) << c.name << ": " << got.error().message();
    }
    RecordDecoder whole(Bytes::copyOf(c.stream.data(), c.stream.size()));
    Result<Clip> got = fail(ErrEOF);
    do got = whole.decode();
    while (got.has_value());
    EXPECT_EQ(got.error().is(ErrMalformedRecord), c.refused) << c.name << ": " << got.error().message();
    // The fed form must end on the same error message.
    EXPECT_EQ(decodeByFeeding(c.stream).end, got.error().message()) << c.name;
  }
}

}  // namespace
}  // namespace ulmar
