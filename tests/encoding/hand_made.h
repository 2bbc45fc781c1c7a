/*
 * Helpers that let the encoding tests build streams without relying on the encoder alone. hex
 * turns spaced hex text into bytes, cat joins buffers, and definitions turns WireDef values into
 * complete definition messages. RecordBytes writes a record body field by field, and the WireDef
 * makers stand for the definitions another sender might emit. fullClip, clipValue, schemaWith and
 * withValue supply a filled clip, a bare value message, a schema with one field retyped, and
 * definitions followed by one value message.
 */
#pragma once
// Record streams written by hand, byte by byte, for the tests of the record encoding.

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/decoder.h"
#include "encoding/definition.h"
#include "encoding/encoder.h"
#include "encoding/message.h"
#include "encoding/records.h"
#include "encoding/scalar.h"
#include "tests/support/clips.h"

namespace ulmar::encodingtest {

using encoding::WireDef;
using Buf = std::vector<std::uint8_t>;

// Reads whitespace-separated tokens in base 16, one byte each; std::stoul throws on a token that
// is not hex, and the cast keeps only the low byte of a larger one.
inline Buf hex(std::string_view text) {
  Buf out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf definitions(const std::vector<WireDef>& defs) {
  Buf out;
  for (const auto& d : defs) {
    auto m = encoding::definitionMessage(d);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Builds a record value by hand: fields by number, then the end marker.
struct RecordBytes {
  Buf out;
  // Field numbers go out as the difference from the previous one, starting from -1, so a first
  // field 0 is written as 1, and fields 2 then 5 as 3 then 3. Calls must come in rising field
  // order, since a repeated number would write 0, the end marker.
  int prev = -1;
  RecordBytes& field(int n) {
    encoding::putUint(out, static_cast<std::uint64_t>(n - prev));
    prev = n;
    return *this;
  }
  RecordBytes& uint(int n, std::uint64_t v) {
    field(n);
    encoding::putUint(out, v);
    return *this;
  }
  RecordBytes& sint(int n, std::int64_t v) {
    field(n);
    encoding::putInt(out, v);
    return *this;
  }
  RecordBytes& str(int n, std::string_view v) {
    field(n);
    encoding::putString(out, v);
    return *this;
  }
  // Appends v unchanged, so v must already hold the field's encoded value, such as a nested
  // RecordBytes body or a count-prefixed list.
  RecordBytes& raw(int n, const Buf& v) {
    field(n);
    out.insert(out.end(), v.begin(), v.end());
    return *this;
  }
  // The zero closes the record; the bytes are returned as a copy of out.
  Buf end() {
    out.push_back(0);
    return out;
  }
};

inline Bytes bytesOf(std::string_view s) { return Bytes::copyOf(s); }

inline Detection detection(std::string title, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Detection d;
  d.DetectionTitle = std::move(title);
  d.DetectionMajorVersion = 1;
  d.DetectionRegion = {{x0, y0}, {x1, y1}};
  d.DetectionCertainty = 1.0f;
  return d;
}

// Three small frames with every field of the record set: detections of two cascades, an empty
// one and none, comparisons, salt and iterations.
inline Clip fullClip() {
  // The comparisons below read Guids[0] to Guids[2], so the pattern clip must carry at least three
  // ids.
  Clip c = testing::patternClip({4, 2, 3, 3}, "ulmar--cam/0");
  auto m0 = std::make_shared<DetectionMap>();
  (*m0)["face.xml"] = {detection("face.xml", 10, 20, 30, 40), detection("face.xml", 1, 2, 3, 4)};
  (*m0)["eye.xml"] = {detection("eye.xml", -5, 0, 7, 9)};
  (*m0)["empty.xml"] = {};
  // One map per frame, so the encoder sees a filled map, an empty one and a null pointer.
  c.Detections = {m0, std::make_shared<DetectionMap>(), nullptr};
  c.Comparisons = {{c.Guids[0], c.Guids[1], 12345, 25}, {c.Guids[1], c.Guids[2], 0, 255}};
  c.Salt = bytesOf("0123456789abcdef");
  c.PBKDF2Iter = 600000;
  return c;
}

// Decodes only the first value in the buffer; any later messages are left unread.
inline Result<Clip> decodeOne(const Buf& stream) {
  RecordDecoder dec(Bytes::copyOf(stream.data(), stream.size()));
  return dec.decode();
}

// Definitions as another sender may write them.
inline WireDef rec(std::int64_t id, std::string name, WireDef::Fields fields) {
  return WireDef::record(id, std::move(name), std::move(fields));
}
inline WireDef list(std::int64_t id, std::int64_t elem) { return WireDef::list(id, "", elem); }
inline WireDef mapOf(std::int64_t id, std::int64_t key, std::int64_t elem) { return WireDef::map(id, "", key, elem); }
inline WireDef array(std::int64_t id, std::int64_t elem, std::int64_t len) { return WireDef::array(id, "", elem, len); }
inline WireDef selfEncoding(std::int64_t id, int form) { return WireDef::selfEncoding(id, "opaque", form); }

inline Buf count(std::uint64_t n) {
  Buf b;
  encoding::putUint(b, n);
  return b;
}
inline Buf bytesValue(std::string_view s) {
  Buf b;
  encoding::putString(b, s);
  return b;
}

inline Buf clipValue(const Clip& c) {
  auto enc = *encodeClip(c);
  // The clip schema's definitions take the first 646 bytes of a fresh encoder's output, so what is
  // left is only the value message, count and type id included.
  return Buf(enc.begin() + 646, enc.end());
}

// The Clip schema with one field's type replaced.
inline Buf schemaWith(std::size_t def, std::size_t fieldIndex, std::int64_t id) {
  auto schema = encoding::clipSchema();
  // def indexes the schema's definitions and fieldIndex that definition's fields; only the type id
  // changes, so a value encoded for the normal schema is then read under the new type.
  schema[def].fields[fieldIndex].second = id;
  return definitions(schema);
}

// 64 is the id the Clip record has in these streams; record is the body after the type id, which
// valueMessage prefixes with the id and the byte count.
inline Buf withValue(const Buf& defs, const Buf& record, std::int64_t id = 64) {
  return cat({defs, encoding::valueMessage(id, record)});
}

}  // namespace ulmar::encodingtest
