/*
 * Turns Clip values into a stream of length-prefixed messages and reads such streams back. Type
 * definitions carry negative ids and value messages carry positive ones. On the encoding side, put
 * and putRecord walk a value and feed it to a sink. A SizeSink pass measures the message first,
 * then a VecSink or SpanSink writes the same bytes. On the decoding side, RecordDecoder pulls
 * messages from a Reader or a whole buffer, or takes them one at a time. Each definition is parsed
 * into the shared DecodeState and each value is decoded against it. Limits on definition count,
 * definition bytes and message size are checked as early as the bytes allow, and take and end keep
 * the first error for every later call.
 */
#include "frame/encoding.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "frame/encoding_decode.h"

namespace ulmar {
namespace recordwire {

// Wrapping ErrMalformedRecord lets callers test any decoding error with is(); malformed adds the
// decoding prefix, incompatible keeps the text as given.
Error malformed(std::string text) { return Error::wrapping("record decoding: " + text, ErrMalformedRecord); }
Error incompatible(std::string text) { return Error::wrapping(std::move(text), ErrMalformedRecord); }
// Building the message can itself throw bad_alloc, so the fallback to errOutOfMemory keeps this
// noexcept.
Error unexpectedFailure(const std::exception& e) noexcept {
  try {
    return Error(std::string("record decoding: ") + e.what());
  } catch (...) {
    return errOutOfMemory;
  }
}

// Checked before a definition is stored. The bound is written as maxDefinitionBytes -
// definitionBytes so that no sum can overflow. With a limit of 1000 and 900 bytes used, a 150-byte
// definition fails because 150 > 100.
Result<> DecodeState::admitDefinition(std::uint64_t size) const {
  if (types.size() >= maxDefinitions)
    return fail(malformed(fmt::format("more than {} type definitions in one stream", maxDefinitions)));
  if (size > maxDefinitionBytes - definitionBytes)
    return fail(malformed(fmt::format("type definitions of more than {} bytes in one stream", maxDefinitionBytes)));
  return {};
}

namespace {

// Two passes over the same code: one counts the bytes, one writes them.
struct SizeSink {
  // Counts bytes without writing them, so a message can be sized before its room is made.
  std::uint64_t n = 0;
  void byte(std::uint8_t) { ++n; }
  void bytes(const void*, std::size_t k) { n += k; }
};
struct VecSink {
  std::vector<std::uint8_t>& v;
  void byte(std::uint8_t b) { v.push_back(b); }
  void bytes(const void* d, std::size_t k) {
    const auto* b = static_cast<const std::uint8_t*>(d);
    v.insert(v.end(), b, b + k);
  }
};
// Into room sized by a SizeSink pass.
struct SpanSink {
  std::uint8_t* p;
  void byte(std::uint8_t b) { *p++ = b; }
  void bytes(const void* d, std::size_t k) {
    if (k == 0) return;
    std::memcpy(p, d, k);
    p += k;
  }
};

// Values up to 0x7f take one byte. Larger ones take a byte 256 - k followed by k big-endian bytes,
// and that lead byte is at least 0xF8, so it never reads as a one-byte value. For 300 (0x12C)
// there are 9 significant bits, so k = 2 and the bytes are FE 01 2C.
template <class S>
void uintTo(S& s, std::uint64_t x) {
  if (x <= 0x7f) {
    s.byte(static_cast<std::uint8_t>(x));
    return;
  }
  const int k = (64 - std::countl_zero(x) + 7) / 8;
  s.byte(static_cast<std::uint8_t>(256 - k));
  for (int i = k - 1; i >= 0; --i) s.byte(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Puts the sign in the low bit: 0 becomes 0, -1 becomes 1, 1 becomes 2, -2 becomes 3.
// RecordDecoder::admit relies on this low bit to tell definitions from values.
std::uint64_t zigzag(std::int64_t n) {
  return n >= 0 ? static_cast<std::uint64_t>(n) << 1 : (~static_cast<std::uint64_t>(n) << 1) | 1;
}
template <class S>
void intTo(S& s, std::int64_t n) {
  uintTo(s, zigzag(n));
}
// Keeps only the error of a read whose value is not needed.
template <class T>
Result<> drop(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

// Reversing the bytes moves the all-zero low mantissa bytes of common doubles to the top, so
// uintTo writes fewer bytes. 1.0 is 0x3FF0000000000000, which becomes 0xF03F and is written as FE
// F0 3F.
std::uint64_t floatBits(double v) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(v)); }

template <class S, class T>
void put(S& s, const T& v);

// Each field that is sent is preceded by its distance from the last field sent. prev starts at -1,
// so field 0 gets a distance of 1. Fields that test as zero are left out: sending fields 0 and 3
// writes distances 1 and 3. Since indices only grow, a distance is never 0, which makes the final
// 0 byte unambiguous as the record's end.
template <class S, class R>
void putRecord(S& s, const R& r) {
  int prev = -1;
  // The fold unrolls at compile time, so each field gets its own member type M and its own branch
  // below.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto idx) {
      constexpr int i = decltype(idx)::value;
      const auto& v = r.*(std::get<i>(RecordSchema<R>::fields).member);
      using M = std::remove_cvref_t<decltype(v)>;
      bool zero;
      if constexpr (IsRecord<M>)
        zero = false;  // record fields are always sent
      else if constexpr (std::is_arithmetic_v<M>)
        zero = v == 0;  // also -0.0
      else if constexpr (SharedMapOf<M>::value)
        zero = !v;
      else
        zero = v.empty();
      if (zero) return;
      uintTo(s, static_cast<std::uint64_t>(i - prev));
      put(s, v);
      prev = i;
    };
    (one(std::integral_constant<int, I>{}), ...);
  }(std::make_index_sequence<RecordOps<R>::N>{});
  s.byte(0);
}

// The bool branch must come before the integral ones, since bool is integral. Signed integers go
// through zigzag, floats through floatBits, and strings, byte strings, vectors and maps are
// count-prefixed. Any type that matches no branch is treated as a record.
template <class S, class T>
void put(S& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    uintTo(s, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    intTo(s, v);
  } else if constexpr (std::is_integral_v<T>) {
    uintTo(s, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    uintTo(s, floatBits(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    uintTo(s, v.size());
    s.bytes(v.data(), v.size());
  } else if constexpr (VectorOf<T>::value) {
    uintTo(s, v.size());
    for (const auto& e : v) put(s, e);
  } else if constexpr (MapOf<T>::value) {
    uintTo(s, v.size());
    for (const auto& [k, e] : v) {
      put(s, k);
      put(s, e);
    }
  } else if constexpr (SharedMapOf<T>::value) {
    // Count 0 is also what an empty map writes, so the reader cannot tell the two apart.
    if (!v) {
      s.byte(0);  // a list element without a map travels as an empty map
      return;
    }
    put(s, *v);
  } else {
    putRecord(s, v);
  }
}

// Must match the id of the Clip entry in clipSchema, since value messages name their type by this
// id.
constexpr std::int64_t clipId = 64;

// The type id and record of one value message, as counted or written by S.
template <class S>
void clipBody(S& s, const Clip& c) {
  intTo(s, clipId);
  putRecord(s, c);
}

// Gives the length of a count prefix by running the encoder against a SizeSink.
std::size_t uintLen(std::uint64_t x) {
  SizeSink s;
  uintTo(s, x);
  return s.n;
}

// The byte count of c's value message, past its own count.
Result<std::uint64_t> valueSize(const Clip& c) {
  SizeSink size;
  clipBody(size, c);
  if (size.n >= maxRecordMessage)
    return fail(errorf("record encoding: value message of {} bytes is too large", size.n));
  return size.n;
}

// The whole value message of c appended to out; pixels are copied once, into out.
Result<> appendValue(std::vector<std::uint8_t>& out, const Clip& c) {
  auto size = valueSize(c);
  if (!size) return fail(size.error());
  // Appending into reserved room writes each byte once: no zero-filling pass first.
  out.reserve(out.size() + uintLen(*size) + *size);
  VecSink v{out};
  uintTo(v, *size);
  clipBody(v, c);
  return {};
}

// Built on first use; C++ makes the initialization of a function-local static thread-safe.
const std::vector<std::vector<std::uint8_t>>& clipDefinitions() {
  static const std::vector<std::vector<std::uint8_t>> defs = [] {
    std::vector<std::vector<std::uint8_t>> d;
    for (const auto& def : clipSchema()) d.push_back(definitionMessage(def));
    return d;
  }();
  return defs;
}

// Writes a record's fields in number order, leaving out zero ones.
struct RecordWriter {
  std::vector<std::uint8_t>& out;
  int prev = -1;
  void mark(int field) {
    putUint(out, static_cast<std::uint64_t>(field - prev));
    prev = field;
  }
  void integer(int field, std::int64_t v) {
    if (v == 0) return;
    mark(field);
    putInt(out, v);
  }
  void string(int field, std::string_view v) {
    if (v.empty()) return;
    mark(field);
    putString(out, v);
  }
  void end() { out.push_back(0); }
};

// Field 0 is the name and field 1 the id; an empty name or id 0 is left out.
void commonPart(std::vector<std::uint8_t>& out, const WireDef& def) {
  RecordWriter w{out};
  w.string(0, def.name);
  w.integer(1, def.id);
  w.end();
}

}  // namespace

void putUint(std::vector<std::uint8_t>& out, std::uint64_t x) {
  VecSink s{out};
  uintTo(s, x);
}
void putInt(std::vector<std::uint8_t>& out, std::int64_t n) {
  VecSink s{out};
  intTo(s, n);
}
// Writes the same byte-reversed bits that put writes for floating-point fields.
void putFloat(std::vector<std::uint8_t>& out, double v) { putUint(out, floatBits(v)); }
void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  putUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The body starts with the negated id, whose zigzag low bit of 1 marks a definition. Next comes
// the distance form + 1, which selects the definition record's field for that form: a List (form
// 1) writes 2. Then comes the form's own record and the end bytes. The whole body is prefixed by
// its byte count.
std::vector<std::uint8_t> definitionMessage(const WireDef& def) {
  std::vector<std::uint8_t> body;
  putInt(body, -def.id);
  // Self-encoding types take their field number from selfForm; readDefinition maps every field
  // number from 4 up back to SelfEncoding.
  const int form = def.form == WireDef::SelfEncoding ? def.selfForm : static_cast<int>(def.form);
  putUint(body, static_cast<std::uint64_t>(form + 1));
  // The form's own record: the common part is a record field, so it is always sent.
  RecordWriter w{body};
  w.mark(0);
  commonPart(body, def);
  switch (def.form) {
    case WireDef::Array:
      w.integer(1, def.elem);
      w.integer(2, def.len);
      break;
    case WireDef::List:
      w.integer(1, def.elem);
      break;
    case WireDef::Record:
      // A record type with no fields omits field 1 entirely, and readDefinition then leaves its
      // field list empty.
      if (!def.fields.empty()) {
        w.mark(1);
        putUint(body, def.fields.size());
        for (const auto& [name, id] : def.fields) {
          RecordWriter f{body};
          f.string(0, name);
          f.integer(1, id);
          f.end();
        }
      }
      break;
    case WireDef::Map:
      w.integer(1, def.key);
      w.integer(2, def.elem);
      break;
    case WireDef::SelfEncoding:
      break;
  }
  w.end();
  // w.end() closes the form's record; this byte closes the outer definition record, which holds
  // only that one form.
  body.push_back(0);  // end of the definition record
  std::vector<std::uint8_t> msg;
  putUint(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// typeId is written as given, so a positive id marks a value message and the reader sends a
// negative one to define.
std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> body;
  putInt(body, typeId);
  body.insert(body.end(), value.begin(), value.end());
  std::vector<std::uint8_t> msg;
  putUint(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

namespace {
WireDef recordDef(std::int64_t id, std::string name, std::vector<std::pair<std::string, std::int64_t>> fields) {
  WireDef d;
  d.id = id;
  d.form = WireDef::Record;
  d.name = std::move(name);
  d.fields = std::move(fields);
  return d;
}
WireDef listDef(std::int64_t id, std::string name, std::int64_t elem) {
  WireDef d;
  d.id = id;
  d.form = WireDef::List;
  d.name = std::move(name);
  d.elem = elem;
  return d;
}
// Maps get no name, so commonPart omits field 0 and describeId shows only the form and the id.
WireDef mapDef(std::int64_t id, std::int64_t key, std::int64_t elem) {
  WireDef d;
  d.id = id;
  d.form = WireDef::Map;
  d.key = key;
  d.elem = elem;
  return d;
}
}  // namespace

// Ids from 64 up refer to one another by number. A Clip's Detections field is type 71, a list of
// 70; 70 is a map from strings to 69; and 69 is a list of type 66 Detection records. Field lists
// are in field-number order, which is the same order putRecord walks the Clip's RecordSchema.
const std::vector<WireDef>& clipSchema() {
  static const std::vector<WireDef> schema = {
      recordDef(64, "Clip",
                {{"PixelMats", 65},
                 {"Width", idUint},
                 {"Height", idUint},
                 {"Types", idInt},
                 {"Detections", 71},
                 {"Comparisons", 73},
                 {"Channels", idInt},
                 {"Guids", 65},
                 {"SourceData", idString},
                 {"Timestamps", 74},
                 {"Salt", idBytes},
                 {"PBKDF2Iter", idInt}}),
      listDef(65, "[][]uint8", idBytes),
      listDef(71, "[]map[string][]frame.Detection", 70),
      mapDef(70, idString, 69),
      listDef(69, "", 66),
      recordDef(66, "Detection",
                {{"DetectionTitle", idString},
                 {"DetectionMajorVersion", idUint},
                 {"DetectionMinorVersion", idUint},
                 {"DetectionPostfix", idString},
                 {"DetectionRegion", 67},
                 {"DetectionCertainty", idFloat}}),
      recordDef(67, "Rectangle", {{"Min", 68}, {"Max", 68}}),
      recordDef(68, "Point", {{"X", idInt}, {"Y", idInt}}),
      listDef(73, "[]frame.Comparison", 72),
      recordDef(72, "Comparison", {{"Guid1", idBytes}, {"Guid2", idBytes}, {"PixelsChanged", idInt}, {"Threshold", idUint}}),
      listDef(74, "[]uint64", idUint),
  };
  return schema;
}

namespace {

// Writes 7 bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes AC 02.
void packUint(std::vector<std::uint8_t>& out, std::uint64_t x) {
  for (; x > 0x7f; x >>= 7) out.push_back(static_cast<std::uint8_t>(x | 0x80));
  out.push_back(static_cast<std::uint8_t>(x));
}

// Only ever reads what packUint wrote.
std::uint64_t unpackUint(const std::uint8_t* p, std::size_t& pos) {
  std::uint64_t x = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = p[pos++];
    x |= std::uint64_t{b & 0x7fu} << shift;
    if (b <= 0x7f) return x;
  }
}

}  // namespace

// Names and types are packed into one buffer. At every markEvery-th entry its offset is stored in
// marks_, so that a lookup can start at the nearest mark rather than at entry 0.
void WireFields::add(std::string_view name, std::int64_t type) {
  if (count_ % markEvery == 0) marks_.push_back(static_cast<std::uint32_t>(packed_.size()));
  packUint(packed_, name.size());
  packed_.insert(packed_.end(), name.begin(), name.end());
  packUint(packed_, static_cast<std::uint64_t>(type));
  ++count_;
}

// Called once the definition's fields are all added, to drop spare capacity kept by the growing
// vectors.
void WireFields::shrink() {
  packed_.shrink_to_fit();
  marks_.shrink_to_fit();
}

// Moving forward within the same block continues from the last position; going back or into
// another block restarts at that block's mark. On return index_ is j + 1 and pos_ is the start of
// the next entry, so the rising lookups of one record's fields each step over only the entries in
// between. The name view points into packed_.
WireFields::Entry WireFields::Walk::at(std::size_t j) {
  if (j < index_ || j / markEvery != index_ / markEvery) {
    index_ = j / markEvery * markEvery;
    pos_ = f_.marks_[j / markEvery];
  }
  const std::uint8_t* p = f_.packed_.data();
  for (;;) {
    const auto len = static_cast<std::size_t>(unpackUint(p, pos_));
    const std::string_view name(reinterpret_cast<const char*>(p) + pos_, len);
    pos_ += len;
    const auto type = static_cast<std::int64_t>(unpackUint(p, pos_));
    if (index_++ == j) return Entry{name, type};
  }
}

// Produces names for error messages. forms is indexed by the form value, so it must keep the order
// of WireDef's forms.
std::string describeId(const DecodeState& s, std::int64_t id) {
  switch (id) {
    case idBool: return "wire boolean";
    case idInt: return "wire signed integer";
    case idUint: return "wire unsigned integer";
    case idFloat: return "wire floating-point number";
    case idBytes: return "wire byte string";
    case idString: return "wire string";
    case idComplex: return "wire complex number";
    case idInterface: return "wire interface value";
    default: break;
  }
  const WireType* w = s.find(id);
  if (!w) return fmt::format("undefined wire type {}", id);
  static constexpr const char* forms[] = {"array", "list", "record", "map", "self-encoding type"};
  if (w->name.empty()) return fmt::format("wire {} {}", forms[w->form], id);
  return fmt::format("wire {} {} ({})", forms[w->form], id, w->name);
}

// Consumes one value of the given type without keeping it. bool, int, uint and float are all a
// single uintTo-encoded number, so getUint steps over any of them. depth bounds the recursion that
// nested or self-referring types can cause.
Result<> skipValue(const DecodeState& s, Cursor& c, std::int64_t id, int depth) {
  if (depth > maxDepth) return fail(malformed("values nest too deeply"));
  switch (id) {
    case idBool:
    case idInt:
    case idUint:
    case idFloat:
      return drop(c.getUint());
    case idBytes:
    case idString:
      return drop(c.getBytes());
    case idComplex:
      if (auto r = c.getUint(); !r) return fail(r.error());
      return drop(c.getUint());  // complex: two floating-point numbers
    case idInterface:
      return fail(malformed("interface values are not supported"));
    default:
      break;
  }
  const WireType* w = s.find(id);
  if (!w) return fail(malformed(fmt::format("wire type {} is not defined", id)));
  switch (w->form) {
    case WireDef::Array:
    case WireDef::List: {
      // getCount receives the fewest bytes one element can take, here the element type's minimum
      // encoded size.
      auto n = c.getCount(s.minEncodedSize(w->elem));
      if (!n) return fail(n.error());
      for (std::size_t i = 0; i < *n; ++i)
        if (auto r = skipValue(s, c, w->elem, depth + 1); !r) return r;
      return {};
    }
    case WireDef::Map: {
      auto n = c.getCount(s.minEncodedSize(w->key) + s.minEncodedSize(w->elem));
      if (!n) return fail(n.error());
      for (std::size_t i = 0; i < *n; ++i) {
        if (auto r = skipValue(s, c, w->key, depth + 1); !r) return r;
        if (auto r = skipValue(s, c, w->elem, depth + 1); !r) return r;
      }
      return {};
    }
    case WireDef::Record: {
      WireFields::Walk walk(w->fields);
      std::uint64_t next = 0;
      for (;;) {
        auto d = c.getUint();
        if (!d) return fail(d.error());
        if (*d == 0) return {};
        // Written as a subtraction so a large distance cannot overflow. With 3 fields and next =
        // 1, a distance of 3 fails (3 > 2), while a distance of 2 gives j = 2, the last field.
        if (*d > w->fields.size() - next)
          return fail(malformed(fmt::format("field number past the last field of {}", describeId(s, id))));
        // next is one past the previous field, so adding the distance and subtracting 1 gives the
        // field number; at the start a distance of 1 gives field 0.
        const std::size_t j = next + *d - 1;
        next = j + 1;
        if (auto r = skipValue(s, c, walk.at(j).type, depth + 1); !r) return r;
      }
    }
    // The value of a self-encoding type is a single byte string.
    case WireDef::SelfEncoding:
      return drop(c.getBytes());
  }
  return fail(malformed("unknown wire form"));
}

namespace {

// Reads a record of the definition format: calls each(field number) for every field sent.
template <class Each>
Result<> definitionFields(Cursor& c, std::uint64_t fieldCount, Each each) {
  std::uint64_t next = 0;
  for (;;) {
    auto d = c.getUint();
    if (!d) return fail(d.error());
    if (*d == 0) return {};
    if (*d > fieldCount - next) return fail(malformed("type definition has a field number past its last field"));
    const std::uint64_t num = next + *d - 1;
    next = num + 1;
    if (auto r = each(num); !r) return r;
  }
}

// Id 0 is refused here, so readDefinition can use 0 to mean that a member type was never sent.
Result<> typeRef(Cursor& c, std::int64_t& out) {
  auto v = c.getInt();
  if (!v) return fail(v.error());
  if (*v <= 0) return fail(malformed(fmt::format("type definition refers to type id {}", *v)));
  out = *v;
  return {};
}

// The name is copied out of the message with assign. The id sent in field 1 is read and discarded,
// because the message's own id is the one that counts.
Result<> commonFields(Cursor& c, WireType& w) {
  return definitionFields(c, 2, [&](std::uint64_t num) -> Result<> {
    if (num == 0) {
      auto s = c.getStringView();
      if (!s) return fail(s.error());
      w.name.assign(*s);
      return {};
    }
    return drop(c.getInt());  // the type's own id, informational
  });
}

// The outer record may send only one field, and its number picks the form; every form's nested
// record keeps the common part in field 0. Once read, the definition must name a form and, for
// arrays, lists and maps, the member types.
Result<WireType> readDefinition(Cursor& c) {
  WireType w;
  int forms = 0;
  auto r = definitionFields(c, 7, [&](std::uint64_t form) -> Result<> {
    if (++forms > 1) return fail(malformed("type definition holds more than one form"));
    // Field numbers 4 to 6 all mean SelfEncoding.
    w.form = form >= 4 ? WireDef::SelfEncoding : static_cast<WireDef::Form>(form);
    switch (form) {
      case 0:
        return definitionFields(c, 3, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
          if (num == 1) return typeRef(c, w.elem);
          auto len = c.getInt();
          if (!len) return fail(len.error());
          w.len = *len;
          return {};
        });
      case 1:
        return definitionFields(c, 2, [&](std::uint64_t num) -> Result<> {
          return num == 0 ? commonFields(c, w) : typeRef(c, w.elem);
        });
      case 2:
        return definitionFields(c, 2, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
          // A field entry takes at least three bytes: the type's field number, the type, the end.
          auto n = c.getCount(3);
          if (!n) return fail(n.error());
          for (std::size_t i = 0; i < *n; ++i) {
            // The view points into the message body; WireFields::add copies the name into its own
            // buffer.
            std::string_view name;
            std::int64_t type = 0;
            auto fr = definitionFields(c, 2, [&](std::uint64_t fnum) -> Result<> {
              if (fnum == 1) return typeRef(c, type);
              auto s = c.getStringView();
              if (!s) return fail(s.error());
              name = *s;
              return {};
            });
            if (!fr) return fr;
            // A field entry whose type field was never sent still has type 0 here.
            if (type == 0) return fail(malformed("record field without a type in a type definition"));
            w.fields.add(name, type);
          }
          w.fields.shrink();
          return {};
        });
      case 3:
        return definitionFields(c, 3, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
          // Field 1 is the key type, field 2 the element type.
          return typeRef(c, num == 1 ? w.key : w.elem);
        });
      default:
        return definitionFields(c, 1, [&](std::uint64_t) { return commonFields(c, w); });
    }
  });
  if (!r) return fail(r.error());
  if (forms == 0) return fail(malformed("type definition holds no form"));
  const bool needsElem = w.form == WireDef::Array || w.form == WireDef::List || w.form == WireDef::Map;
  if ((needsElem && w.elem == 0) || (w.form == WireDef::Map && w.key == 0))
    return fail(malformed("type definition lacks a member type"));
  return w;
}

}  // namespace
}  // namespace recordwire

using namespace recordwire;

// Definitions go out once per encoder, before its first value, and later calls send only value
// messages. The flag is set before writing, so a failed write does not lead to the definitions
// being sent a second time.
Result<> RecordEncoder::encode(const Clip& c) {
  if (!sentTypes_) {
    sentTypes_ = true;
    for (const auto& msg : clipDefinitions())
      if (auto r = out_.write(msg); !r) return r;
  }
  std::vector<std::uint8_t> msg;
  if (auto r = appendValue(msg, c); !r) return r;
  return out_.write(msg);
}

// Each call writes the definitions again, so out holds a stream that decodes on its own.
Result<> appendEncodedClip(std::vector<std::uint8_t>& out, const Clip& c) {
  for (const auto& msg : clipDefinitions()) out.insert(out.end(), msg.begin(), msg.end());
  return appendValue(out, c);
}

Result<std::vector<std::uint8_t>> encodeClip(const Clip& c) {
  std::vector<std::uint8_t> out;
  if (auto r = appendEncodedClip(out, c); !r) return fail(r.error());
  return out;
}

// The total is counted first and the buffer filled with SpanSink, which checks no bounds. It stays
// exact because the count and the writing both go through clipBody and the same cached
// definitions.
Result<LargeBuffer> encodeClipBuffer(const Clip& c) {
  auto size = valueSize(c);
  if (!size) return fail(size.error());
  std::size_t total = uintLen(*size) + *size;
  for (const auto& msg : clipDefinitions()) total += msg.size();
  LargeBuffer out(total);
  SpanSink s{out.data()};
  for (const auto& msg : clipDefinitions()) s.bytes(msg.data(), msg.size());
  uintTo(s, *size);
  clipBody(s, c);
  return out;
}

// The state is made by the first decode, where running out of memory is an error value.
RecordDecoder::RecordDecoder(Reader& in) : in_(&in) {}
// Messages are sliced out of this buffer instead of being read from a Reader.
RecordDecoder::RecordDecoder(Bytes whole) : whole_(std::move(whole)) {}
RecordDecoder::RecordDecoder() = default;
RecordDecoder::~RecordDecoder() = default;

Result<Clip> RecordDecoder::decode() { return decodeAs<Clip>(); }

namespace {

Error unexpectedEnd() {
  return Error::wrapping("record decoding: the data ends inside a message", ErrUnexpectedEOF);
}

// Reads from r, where the stream must go on: its end is an unexpected one.
Result<> readOn(Reader& r, std::span<std::uint8_t> buf) {
  auto got = readFull(r, buf);
  if (!got && (got.error().is(ErrEOF) || got.error().is(ErrUnexpectedEOF))) return fail(unexpectedEnd());
  return got;
}

Result<> checkSize(std::uint64_t size) {
  if (size >= maxRecordMessage) return fail(malformed(fmt::format("message of {} bytes is too large", size)));
  return {};
}

}  // namespace

// At a message boundary EOF is clean only if no definition was read since the last value, since a
// definition must be followed by its value. In the Reader path the count is read first. The body
// then grows chunk by chunk, and admit is tried after each chunk until it decides, so an
// over-budget definition fails early.
Result<Bytes> RecordDecoder::nextMessage(bool definitionsRead) {
  if (!in_) {
    if (pos_ == whole_.size()) return fail(definitionsRead ? unexpectedEnd() : ErrEOF);
    auto head = recordwire::messageHead(std::span(whole_.data(), whole_.size()).subspan(pos_));
    if (!head) return fail(head.error());
    if (!*head) return fail(unexpectedEnd());
    const std::size_t at = pos_ + (*head)->countBytes;
    const std::uint64_t size = (*head)->size;
    // at cannot exceed whole_.size(), since messageHead returns a head only when all its count
    // bytes are present, so this subtraction cannot wrap.
    if (size > whole_.size() - at) return fail(unexpectedEnd());
    pos_ = at + static_cast<std::size_t>(size);
    return whole_.slice(at, static_cast<std::size_t>(size));
  }

  std::uint8_t b = 0;
  if (auto r = readFull(*in_, std::span(&b, 1)); !r) {
    if (r.error().is(ErrEOF)) return fail(definitionsRead ? unexpectedEnd() : ErrEOF);
    return fail(r.error());
  }
  std::uint64_t size = b;
  if (b > 0x7f) {
    // The inverse of uintTo's lead byte: 0xFE gives k = 2.
    const unsigned k = 256u - b;
    if (k > 8) return fail(malformed(fmt::format("message byte count announces {} bytes", k)));
    std::uint8_t be[8];
    if (auto r = readOn(*in_, std::span(be, k)); !r) return fail(r.error());
    size = 0;
    for (unsigned i = 0; i < k; ++i) size = (size << 8) | be[i];
  }
  if (auto r = checkSize(size); !r) return fail(r.error());
  // The buffer grows with the bytes that actually arrive, so a large announced size alone does not
  // claim that much memory.
  recordwire::GrowingMessage msg(size);
  bool admitted = false;
  while (!msg.complete()) {
    auto room = msg.room();
    if (!room) return fail(room.error());
    if (auto r = readOn(*in_, *room); !r) return fail(r.error());
    msg.commit(room->size());
    // admit answers false until enough of the id has arrived, so it is tried again after each
    // chunk.
    if (!admitted) {
      auto r = admit(size, msg.received());
      if (!r) return fail(r.error());
      admitted = *r;
    }
  }
  return msg.take();
}

// Tells a definition from a value by the zigzag sign bit of the type id. That bit is in byte 0 for
// a one-byte id, or in the last of its big-endian bytes. For head FE 01 2C, last is 2 and 0x2C is
// even, so the message is a value and true is returned. A false result means more bytes are
// needed.
Result<bool> RecordDecoder::admit(std::uint64_t size, std::span<const std::uint8_t> head) const {
  // The type id's sign is the low bit of its last byte.
  if (head.empty()) return false;
  std::size_t last = 0;
  if (head[0] > 0x7f) {
    last = 256u - head[0];
    if (last > 8) {
      // No more bytes can make this an id: refused now, as its decoding would.
      const Bytes view(nullptr, head.data(), head.size());
      Cursor c{view};
      return fail(c.getUint().error());
    }
    // A message too short for its id is refused once it is read, as any other.
    if (last >= head.size()) return head.size() >= size;
  }
  if ((head[last] & 1) == 0) return true;
  // Before the first decode creates state_, a fresh DecodeState checks the message against an
  // empty budget.
  if (auto r = state_ ? state_->admitDefinition(size) : DecodeState().admitDefinition(size); !r)
    return fail(r.error());
  return true;
}

// The order matters: reserved ids and duplicates are refused first, then the budget is checked
// before any parsing. The body must be read to its last byte. Only after all that are the type and
// its bytes counted.
Result<> RecordDecoder::define(const Bytes& body, std::size_t offset, std::int64_t id) {
  if (id < firstUserId) return fail(malformed(fmt::format("definition of reserved type id {}", id)));
  if (state_->types.contains(id)) return fail(malformed(fmt::format("second definition of type id {}", id)));
  if (auto r = state_->admitDefinition(body.size()); !r) return r;
  Cursor c{body, offset};
  auto w = readDefinition(c);
  if (!w) return fail(w.error());
  if (c.left() != 0) return fail(malformed(fmt::format("definition of type id {} leaves {} bytes unread", id, c.left())));
  state_->types.emplace(id, std::move(*w));
  state_->definitionBytes += body.size();
  return {};
}

// A positive id gives a value message whose offset is just past the id; a negative id defines type
// -id, and nullopt reports that.
Result<std::optional<RecordDecoder::ValueMessage>> RecordDecoder::classify(Bytes body) {
  Cursor c{body, 0};
  auto id = c.getInt();
  if (!id) return fail(id.error());
  if (*id > 0) return ValueMessage{std::move(body), c.pos, *id};
  if (*id == 0) return fail(malformed("message with type id 0"));
  // -n fits for every n but the most negative, which is no valid id anyway.
  const std::int64_t n = *id == INT64_MIN ? 0 : -*id;
  if (auto r = define(body, c.pos, n); !r) return fail(r.error());
  return std::nullopt;
}

// Keeps reading definitions until a value arrives, marking that any stream end after a definition
// is an unexpected one.
Result<RecordDecoder::ValueMessage> RecordDecoder::nextValue() {
  bool definitionsRead = false;
  for (;;) {
    auto body = nextMessage(definitionsRead);
    if (!body) return fail(body.error());
    auto v = classify(std::move(*body));
    if (!v) return fail(v.error());
    if (*v) return std::move(**v);
    definitionsRead = true;
  }
}

// The caller hands in one whole message at a time. A definition returns nullopt and sets
// definitionsPending_, so end() can tell that the stream stopped before the definition's value.
// The first error is kept in failed_ and returned on every later call.
Result<std::optional<Clip>> RecordDecoder::take(Bytes message) {
  if (failed_) return fail(*failed_);
  auto r = catchingFaults([&]() -> Result<std::optional<Clip>> {
    if (!state_) state_ = std::make_unique<DecodeState>();
    auto v = classify(std::move(message));
    if (!v) return fail(v.error());
    if (!*v) {
      definitionsPending_ = true;
      return std::nullopt;
    }
    definitionsPending_ = false;
    auto clip = recordwire::decodeTop<Clip>(*state_, (*v)->body, (*v)->offset, (*v)->typeId);
    if (!clip) return fail(clip.error());
    return std::optional<Clip>(std::move(*clip));
  });
  if (!r) failed_ = r.error();
  return r;
}

// With no partial bytes and no definitions waiting, the stream ended cleanly and the result is
// ErrEOF. Otherwise an unexpected end becomes the lasting failure; if even building that error
// throws bad_alloc, errOutOfMemory is stored instead.
Result<> RecordDecoder::end(bool partial) {
  if (failed_) return fail(*failed_);
  if (!partial && !definitionsPending_) return fail(ErrEOF);
  try {
    failed_ = unexpectedEnd();
  } catch (const std::bad_alloc&) {
    failed_ = errOutOfMemory;
  }
  return fail(*failed_);
}

namespace recordwire {

// nullopt means more bytes are needed to read the count. For FE 01 2C, k is 2, so the head is 3
// count bytes announcing 300.
Result<std::optional<MessageHead>> messageHead(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t b = bytes[0];
  if (b <= 0x7f) return MessageHead{1, b};
  const unsigned k = 256u - b;
  if (k > 8) return fail(malformed(fmt::format("message byte count announces {} bytes", k)));
  if (bytes.size() < 1 + k) return std::nullopt;
  std::uint64_t size = 0;
  for (unsigned i = 0; i < k; ++i) size = (size << 8) | bytes[1 + i];
  if (auto r = checkSize(size); !r) return fail(r.error());
  return MessageHead{1 + k, size};
}

// Grows only when the buffer is full and bytes are still due. The first size is max(atLeast, 64
// KiB), after which it doubles, capped at size_. For a size_ of 200000 that is 65536, then 131072,
// then 200000.
Result<std::span<std::uint8_t>> GrowingMessage::room(std::size_t atLeast) {
  if (got_ == buf_.size() && got_ < size_) {
    const std::uint64_t want = buf_.data() ? std::uint64_t{buf_.size()} * 2 : std::max<std::uint64_t>(atLeast, 64 * 1024);
    try {
      buf_.resize(static_cast<std::size_t>(std::min(size_, want)));
    } catch (const std::bad_alloc&) {
      return fail(errorf("record decoding: no memory for a message of {} bytes", size_));
    }
  }
  return std::span(buf_.data() + got_, buf_.size() - got_);
}

// got_ is reset along with the move, so the object reads as empty afterwards.
Bytes GrowingMessage::take() {
  got_ = 0;
  return Bytes(std::move(buf_));
}

}  // namespace recordwire

}  // namespace ulmar
