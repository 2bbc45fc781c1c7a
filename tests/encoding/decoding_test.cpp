/*
 * Tests that the record decoder reads a value by the definitions its stream carries rather than by
 * its own schema. foreignStream hand-builds a stream with other type ids, definitions sent in
 * reverse, record fields in another order and unknown fields of many forms, and decoding it must
 * give back the original Clip. Other tests cover an older and a newer field set, a table of
 * malformed streams that must each fail with ErrMalformedRecord, accepted edge values, a bound on
 * what tiny elements may decode to, how long decoded slices hold the payload, and a decoder that
 * stays failed after an error.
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
#include "encoding/message.h"
#include "encoding/records.h"
#include "encoding/scalar.h"
#include "tests/encoding/hand_made.h"

namespace ulmar {
namespace {

using namespace encodingtest;

// ---- decoding by the stream's own definitions ----

// A sender that numbers its types from 65 upwards in another order, sends its definitions in
// yet another order, orders record fields differently and adds fields of every other form.
Buf foreignStream(const Clip& c) {
  // Known Clip fields sit among ones the receiver lacks (Extra, Weird, Arr, Blob, Cx, F, B, Str,
  // salt), and Det and its region carry Score and Z with no counterpart. Record 80 reaches itself
  // through list 84, so skipping Extra means skipping a recursive value. Ids below 64 refer to
  // predeclared types: from the malformed cases below, 2 is a signed integer, 3 unsigned, 4 a
  // float, 5 bytes and 6 a string.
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
  // Reversed, list 84 is sent before record 80, which it names as its element, so the decoder must
  // accept a reference to an id defined later in the stream.
  Buf out = definitions(sent);

  // Record 76 lists Y before X, so Y goes at field index 0 and X at 1.
  auto point = [](const Point& p) { return RecordBytes{}.sint(0, p.Y).sint(1, p.X).end(); };
  // Field indexes follow record 73: 0 certainty, 1 the extra Score, 2 the region record 74 with an
  // extra Z of -3 between Max and Min. Zero or empty values are left out, so the decoder must
  // leave absent fields at zero.
  auto detectionBytes = [&](const Detection& d) {
    RecordBytes r;
    Buf f;
    encoding::putFloat(f, d.DetectionCertainty);
    if (d.DetectionCertainty != 0) r.raw(0, f);
    Buf score;
    encoding::putFloat(score, 0.25);
    r.raw(1, score);
    r.raw(2, RecordBytes{}.raw(0, point(d.DetectionRegion.Max)).sint(1, -3).raw(2, point(d.DetectionRegion.Min)).end());
    if (!d.DetectionTitle.empty()) r.str(3, d.DetectionTitle);
    if (!d.DetectionPostfix.empty()) r.str(4, d.DetectionPostfix);
    if (d.DetectionMinorVersion) r.uint(5, d.DetectionMinorVersion);
    if (d.DetectionMajorVersion) r.uint(6, d.DetectionMajorVersion);
    return r.end();
  };
  // Encodes list 66, whose elements are type 5: an element count, then each element as a byte
  // string.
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
  // Field 0 is A = -2 and field 1 (Self) a list of two inner records. Each inner sets A = 7,
  // leaves out field 1, and gives field 2 (map 85) one entry of key 4 and bytes "xy", so skipping
  // must follow both the recursion and the map.
  Buf unknown = RecordBytes{}.sint(0, -2).raw(1, cat({count(2), inner, inner})).end();

  // Indexes 0 to 20 follow the order of rec 90's field list, not the receiver's Clip.
  RecordBytes v;
  v.raw(0, unknown);
  if (!c.Salt.empty()) v.str(1, c.Salt.view());
  v.uint(2, c.Width);
  v.raw(3, byteList(c.Guids));
  v.uint(4, c.Height);
  // Field 5 (Weird) is list 81 of two maps 85: the first empty, the second with one entry, key 8
  // and bytes "abc".
  v.raw(5, cat({count(2), count(0), cat({count(1), count(8), bytesValue("abc")})}));
  v.raw(6, byteList(c.PixelMats));
  v.sint(7, c.Types);
  // Field 8 (Arr) is the array type 82, which the receiver has no field for, so these bytes can
  // only be passed over by reading its definition.
  v.raw(8, cat({count(3), count(2), count(4), count(6)}));
  {
    Buf dl = count(c.Detections.size());
    for (const auto& m : c.Detections) {
      // A null map pointer is sent as a map of zero entries.
      const DetectionMap empty;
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
  // Field 10 (Blob) is type 83, sent as a byte string that holds non-text bytes.
  v.raw(10, bytesValue("\x01\x02\x03 opaque"));
  v.sint(11, c.Channels);
  {
    Buf cl = count(c.Comparisons.size());
    for (const auto& cmp : c.Comparisons) {
      RecordBytes r;
      if (cmp.Threshold) r.uint(0, cmp.Threshold);
      if (!cmp.Guid2.empty()) r.str(1, cmp.Guid2.view());
      // Note has no counterpart in the receiver's Comparison and is sent in every comparison, so
      // each one has a field to skip.
      r.str(2, "note");
      if (!cmp.Guid1.empty()) r.str(3, cmp.Guid1.view());
      if (cmp.PixelsChanged) r.sint(4, cmp.PixelsChanged);
      Buf rb = r.end();
      cl.insert(cl.end(), rb.begin(), rb.end());
    }
    v.raw(12, cl);
  }
  // Field 13 (Cx) is predeclared type 7, sent here as two floats back to back.
  Buf cx;
  encoding::putFloat(cx, 1.5);
  encoding::putFloat(cx, -2.0);
  v.raw(13, cx);
  v.str(14, c.SourceData);
  Buf fl;
  encoding::putFloat(fl, 3.25);
  v.raw(15, fl);
  v.uint(16, 1);
  {
    Buf tl = count(c.Timestamps.size());
    for (auto t : c.Timestamps) encoding::putUint(tl, t);
    v.raw(17, tl);
  }
  v.sint(18, c.PBKDF2Iter);
  v.str(19, "trailing text");
  // A string field named "salt": because names match with case, it must not be taken as Salt,
  // which would fail as Salt sent as a string.
  v.str(20, "not the salt: names match with case");
  // The value message names type 90 and is appended after every definition.
  Buf value = encoding::valueMessage(90, v.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(RecordDecoding, ForeignNumberingOrderAndExtraFields) {
  const Clip c = fullClip();
  Buf stream = foreignStream(c);
  auto back = decodeOne(stream);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(RecordDecoding, MapEntryOrderDoesNotMatter) {
  Clip c;
  auto m = std::make_shared<DetectionMap>();
  (*m)["a.xml"] = {detection("a.xml", 1, 1, 2, 2)};
  (*m)["b.xml"] = {detection("b.xml", 3, 3, 4, 4)};
  (*m)["c.xml"] = {detection("c.xml", 5, 5, 6, 6), detection("c.xml", 7, 7, 8, 8)};
  c.Detections = {m, nullptr};
  // The same clip goes through the library's own encoder and through foreignStream, whose map
  // entries come in reverse key order; both must decode to c.
  auto forward = decodeOne(*encodeClip(c));
  auto reversed = decodeOne(foreignStream(c));
  ASSERT_TRUE(forward.has_value());
  ASSERT_TRUE(reversed.has_value()) << reversed.error().message();
  EXPECT_EQ(*forward, c);
  EXPECT_EQ(*reversed, c);
}

// The live-view node's older record: no Salt and no PBKDF2Iter.
struct OldClip {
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

// A schema for the older record under the same name "Clip"; decodeAs matches by field name, so the
// stream's Salt and PBKDF2Iter have no place here.
template <>
struct encoding::RecordSchema<OldClip> {
  static constexpr std::string_view name = "Clip";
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
  auto schema = encoding::clipSchema();
  // Truncates the Clip definition to its first ten fields; the clip's Salt and PBKDF2Iter are
  // cleared above so decoding it against fewer fields still compares equal.
  schema[0].fields.resize(10);
  auto enc = *encodeClip(c);
  Buf stream = cat({definitions(schema), Buf(enc.begin() + 646, enc.end())});
  auto back = decodeOne(stream);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->Salt.empty());
  EXPECT_EQ(back->PBKDF2Iter, 0);
}

TEST(RecordDecoding, MalformedInputIsRefused) {
  const Buf defs = definitions(encoding::clipSchema());
  Clip withThreshold;
  withThreshold.Comparisons = {{Bytes(), Bytes(), 0, 1}};
  Buf thresholdValue = clipValue(withThreshold);
  // Threshold 1 is the byte just before the record ends; make it 256 (FE 01 00).
  Buf big256 = thresholdValue;
  {
    // The comparison's bytes end the value, so the threshold byte sits four from the end, just
    // after its field delta.
    auto pos = big256.end() - 4;  // ... 04 01 00 00: delta, value, comparison end, clip end
    ASSERT_EQ(*(pos + 1), 0x01);
    big256.erase(pos + 1);
    big256.insert(pos + 1, {0xFE, 0x01, 0x00});
    // The first byte is the value message's byte count and must grow with the three inserted
    // bytes; writing only the first byte assumes the count still fits in a single byte.
    big256.front() = static_cast<std::uint8_t>(big256.size() - 1);
  }
  Clip withDet;
  withDet.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {detection("a", 0, 0, 1, 1)}}})};
  Buf detValue = clipValue(withDet);
  // Certainty 1.0 is FE F0 3F; make it 1e39 (beyond float) as eight bytes.
  Buf hugeCert = detValue;
  {
    const Buf one = hex("FE F0 3F");
    auto it = std::search(hugeCert.begin(), hugeCert.end(), one.begin(), one.end());
    ASSERT_NE(it, hugeCert.end());
    Buf f;
    // 1e39 is above the largest float, so putFloat writes it in its eight-byte form, which the
    // decoder must refuse for a 32-bit field.
    encoding::putFloat(f, 1e39);
    it = hugeCert.erase(it, it + 3);
    hugeCert.insert(it, f.begin(), f.end());
    hugeCert.front() = static_cast<std::uint8_t>(hugeCert.size() - 1);
  }

  // List 65 holds lists 65; deep nests 501 element counts of one, so the decoder must refuse by a
  // depth bound instead of recursing on.
  auto selfList = definitions({rec(64, "Clip", {{"Width", 3}, {"Deep", 65}}), list(65, 65)});
  Buf deep = count(1);
  for (int i = 0; i < 500; ++i) deep = cat({count(1), deep});
  // Record 65's only field is itself: each 01 is a field delta opening one more nested R, and 00
  // ends the innermost. The value's leading 02 selects the Clip's second field.
  auto selfRec = definitions({rec(64, "Clip", {{"Width", 3}, {"R", 65}}), rec(65, "R", {{"R", 65}})});
  Buf deepRec = hex("00");
  for (int i = 0; i < 500; ++i) deepRec = cat({hex("01"), deepRec});

  struct Case {
    const char* name;
    Buf data;
  };
  // Each case breaks one rule of the stream, its definitions or its value, and the rest of the
  // bytes are well formed.
  const std::vector<Case> cases = {
      {"second definition of an id", cat({defs, definitions({encoding::clipSchema()[1]}), clipValue(Clip{})})},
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
  // Each case is decoded both by decodeOne and by a RecordDecoder reading from a SpanReader; both
  // paths must fail with ErrMalformedRecord and not another error.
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
  const Buf defs = definitions(encoding::clipSchema());
  // Infinity fits a 32-bit float; a longer integer form than needed is read as its value.
  Clip inf;
  Detection d = detection("a", 0, 0, 1, 1);
  d.DetectionCertainty = -std::numeric_limits<float>::infinity();
  inf.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"a", {d}}})};
  auto r = decodeOne(*encodeClip(inf));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, inf);
  // FE 00 05 holds 5 in a wider integer form than it needs, and Width must still come back as 5.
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
  // Delta 6 selects Comparisons: a count of two million, then one 00 per element, each closing an
  // empty comparison record.
  Buf value = cat({hex("06"), count(n), Buf(n, 0x00), hex("00")});
  auto r = decodeOne(withValue(definitions(encoding::clipSchema()), value));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
  // Clips of realistic shape stay well inside: 6000 frames without detections.
  Clip c;
  // 6000 empty frames, each with every per-frame list filled, show that the bound on decoded size
  // sits above a clip of realistic shape.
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
  // Frames of 4096 bytes each, decoded as slices of the payload instead of copies.
  for (auto& px : c.PixelMats) px = Bytes(Buf(4096, 1));
  const Buf enc = *encodeClip(c);
  auto payload = std::make_shared<const Buf>(enc);
  Result<Clip> back = fail(ErrEOF);
  {
    // The payload's shared pointer owns the decoder's input; the decoder is destroyed at the end
    // of this block, so it holds no reference itself by the time use_count is checked.
    RecordDecoder dec(Bytes(payload, payload->data(), payload->size()));
    back = dec.decode();
  }
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_GT(payload.use_count(), 1);  // the frames are slices of it
  // New frames, as encryption and decryption make them, leave nothing holding the payload:
  // not the ids, the salt, the compared ids or an empty byte string.
  for (auto& px : back->PixelMats) px = Bytes::copyOf(px.data(), px.size());
  // With every frame copied out, a use count of one shows that no other decoded field kept a slice
  // of the payload.
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_EQ(*back, c);
}

TEST(RecordDecoding, DecoderStaysFailed) {
  Buf bad = withValue(definitions(encoding::clipSchema()), hex("0D 05 00"));
  // A bad clip followed by a valid one in the same stream.
  Buf stream = cat({bad, clipValue(Clip{})});
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  EXPECT_FALSE(dec.decode().has_value());
  // After its first error the decoder does not resume at the next message: the valid clip after it
  // still fails with ErrMalformedRecord.
  auto again = dec.decode();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrMalformedRecord));
}

}  // namespace
}  // namespace ulmar
