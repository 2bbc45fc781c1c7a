/*
 * Tests the stream form of the record encoding. One RecordEncoder writes its definitions once and
 * then a value message per clip. RecordDecoder reads the messages back in three ways: through a
 * Reader, from a whole buffer, or fed one framed message at a time through take, admit and end.
 * TrickleReader splits reads into small steps, and decodeByReader and decodeByFeeding run the
 * reader and fed forms over the same bytes so that their clips and final error text can be
 * compared. The cases cover clean and cut ends, huge announced sizes, repeated definitions, writer
 * failures and the per-stream bounds on definitions.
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
#include "encoding/stream.h"
#include "tests/encoding/hand_made.h"

namespace ulmar {
namespace {

using namespace encodingtest;

// ---- the stream form ----

// Hands out at most step bytes a read, to exercise partial reads.
class TrickleReader final : public Reader {
 public:
  // Keeps a reference to data, so the buffer must outlive the reader.
  TrickleReader(const Buf& data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // An empty request reads nothing and leaves the position alone; ErrEOF comes only once every
    // byte was handed out.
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
  // A 200000-byte frame is far larger than the 1- and 7-byte steps below, so it arrives over many
  // partial reads; the id and timestamp added with it keep the per-frame lists at the same length.
  clips[2].PixelMats.push_back(Bytes(Buf(200000, 7)));
  clips[2].Guids.push_back(bytesOf("g"));
  clips[2].Timestamps.push_back(9);
  for (const auto& c : clips) ASSERT_TRUE(enc.encode(c).has_value());
  // Definitions are sent once.
  auto single = encodeClip(clips[0]);
  ASSERT_TRUE(single.has_value());
  auto second = encodeClip(clips[1]);
  // The stream starts with exactly what a standalone encode of the first clip gives: definitions,
  // then its value.
  ASSERT_EQ(Buf(stream.begin(), stream.begin() + single->size()), *single);
  // The second clip follows with its value message only, a standalone encode minus its 646
  // definition bytes.
  ASSERT_EQ(Buf(stream.begin() + single->size(), stream.begin() + single->size() + second->size() - 646),
            Buf(second->begin() + 646, second->end()));

  // Steps of one byte, seven bytes and 1 MiB, the last larger than the whole stream.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    TrickleReader r(stream, step);
    RecordDecoder dec(r);
    for (const auto& c : clips) {
      auto got = dec.decode();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c);
    }
    // After the third clip the source ends between messages, which is a plain ErrEOF.
    auto end = dec.decode();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is(ErrEOF)) << end.error().message();
  }
  // The buffer form must read the same clips and end the same way.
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
  // Only the empty source ends normally; every cut, even one right after complete definitions,
  // must be ErrUnexpectedEOF. FE announces two count bytes, but only one follows.
  const std::vector<Case> cases = {
      {"empty source", {}, true},
      {"after the definitions", Buf(enc.begin(), enc.begin() + 646), false},
      {"inside a definition", Buf(enc.begin(), enc.begin() + 300), false},
      {"inside the value", Buf(enc.begin(), enc.end() - 1), false},
      {"inside a byte count", Buf{0xFE, 0x01}, false},
      {"after one definition", Buf(enc.begin(), enc.begin() + enc[0] + 1), false},
  };
  // Each cut is decoded from a buffer and through a SpanReader, and both must classify the end
  // alike.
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
  // Each standalone encode carries the full set of definitions, so the second set defines ids the
  // decoder already holds.
  Buf stream = cat({*encodeClip(fullClip()), *encodeClip(fullClip())});
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  ASSERT_TRUE(dec.decode().has_value());
  auto r = dec.decode();
  ASSERT_FALSE(r.has_value());
  // The first clip still decodes; the repeated definitions are refused as malformed, not as an end
  // of data.
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
}

TEST(RecordStream, OutputErrorIsReturnedAsItIs) {
  // Static so that every failure returns this one object and is(broken) can match it.
  static const Error broken{"broken pipe"};
  struct FailingWriter final : Writer {
    int left;
    explicit FailingWriter(int n) : left(n) {}
    Result<> write(std::span<const std::uint8_t>) override {
      // Allows left writes, then fails each later one: with left 12, writes one to twelve succeed
      // and the thirteenth fails.
      if (left-- <= 0) return fail(broken);
      return {};
    }
  };
  // Zero fails the first definition, five a later one, and eleven the value after all eleven
  // definitions.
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
  // The second encode sends only its value, as the definitions went out with the first, so its
  // single write is the thirteenth and fails.
  EXPECT_FALSE(enc.encode(fullClip()).has_value());
}

// What a reader of the stream sees: the clips, then the error that ended the stream.
struct Outcome {
  std::vector<Clip> clips;
  std::string end;
};

// Decodes until the first error and keeps its message, which for a complete stream is the
// end-of-data message.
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
    // messageHead reads only the byte count: an error for a count that can never be valid, an
    // empty result while the count is incomplete, otherwise the count's own length and the
    // announced body size.
    auto head = encoding::messageHead(std::span(stream).subspan(pos));
    if (!head) {
      o.end = head.error().message();
      return o;
    }
    // With no complete head or too few body bytes, end is told whether unread bytes remain, so it
    // can tell a clean end from a cut one; its error is the outcome.
    if (!*head || stream.size() - pos - (*head)->countBytes < (*head)->size) {
      o.end = dec.end(pos != stream.size()).error().message();
      return o;
    }
    const std::size_t at = pos + (*head)->countBytes;
    pos = at + static_cast<std::size_t>((*head)->size);
    // Each take gets exactly one message body, without its count, and yields a clip for a value
    // message and nothing for a definition.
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
  // Fixed pseudo-random bytes, the same on every run.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  struct Case {
    const char* name;
    Buf data;
    std::size_t clips;
  };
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
      {"damaged value", withValue(definitions(encoding::clipSchema()), hex("0D 05 00")), 0},
      {"garbage", junk, 0},
  };
  // Only the reader form is checked against the expected count; the fed form must then match its
  // clips and its final error text exactly.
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
  // In the signed integer form FF 81 is -65, a definition's negated id, and FF 80 is 64, a value
  // of type 64.
  const Buf definition = hex("FF 81 01 02"), value = hex("FF 80 01 02");
  // Before any message was taken, and after one.
  for (int round = 0; round < 2; ++round) {
    // A 1000-byte definition and a 2^30-byte value are both admitted, but a 2^30-byte definition
    // is refused, so definitions are held to a smaller size than values.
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
    // Taking a real definition puts the second round after a taken message; rounds 0 and 1 take
    // different definitions, so no id is defined twice.
    const Buf msg = definitions({encoding::clipSchema()[static_cast<std::size_t>(round)]});
    const auto head = encoding::messageHead(msg);
    ASSERT_TRUE(head.has_value() && head->has_value());
    const std::size_t at = (*head)->countBytes;
    ASSERT_TRUE(dec.take(Bytes::copyOf(msg.data() + at, msg.size() - at)).has_value());
  }
}

TEST(RecordStream, FedFormRefusesABadDefinitionAtOnce) {
  WireDef bad;
  bad.id = 3;  // a reserved id
  bad.name = "X";
  const Buf msg = encoding::definitionMessage(bad);
  auto head = encoding::messageHead(msg);
  ASSERT_TRUE(head.has_value() && head->has_value());
  RecordDecoder dec;
  auto r = dec.take(Bytes::copyOf(msg.data() + (*head)->countBytes, msg.size() - (*head)->countBytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMalformedRecord)) << r.error().message();
  // After the refusal the decoder stays failed: end reports the malformed error, not an end of
  // data.
  EXPECT_TRUE(dec.end(false).error().is(ErrMalformedRecord));
}

TEST(RecordStream, TypeDefinitionsPerStreamAreBounded) {
  // Definitions spread over the values of one stream count together.
  const auto streamOf = [](std::size_t extraDefs, std::size_t nameLength) {
    Buf out;
    VectorWriter w(out);
    RecordEncoder enc(w);
    EXPECT_TRUE(enc.encode(fullClip()).has_value());
    // Extra list definitions with ids from 100 up are appended to out beside the encoder's output;
    // after every hundredth, one more value is encoded, so the definitions spread over several
    // values of one stream.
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
  // The clip schema brings 11 definitions, so maxDefinitions - 11 extras reach the count limit
  // exactly and - 10 exceeds it; forty definitions with 6 KiB names pass and fifty do not, and one
  // 300 KiB name fails on its own.
  const std::vector<Case> cases = {
      {"the clip schema and many more types", streamOf(encoding::maxDefinitions - 11, 8), false},
      {"one definition too many", streamOf(encoding::maxDefinitions - 10, 8), true},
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
    // A three-byte step makes each definition arrive over many reads.
    for (std::size_t step : {std::size_t{3}, std::size_t{1} << 20}) {
      TrickleReader r(c.stream, step);
      RecordDecoder dec(r);
      // A placeholder that the loop overwrites; decoding runs until the first error.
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
    // The fed form must stop with the same error message as the buffer form.
    EXPECT_EQ(decodeByFeeding(c.stream).end, got.error().message()) << c.name;
  }
}

}  // namespace
}  // namespace ulmar
