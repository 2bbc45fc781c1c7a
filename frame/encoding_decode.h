#pragma once
// The decoding engine behind RecordDecoder: wire type tables, record schemas and the
// matching of wire types against local records. Included by code that decodes into records
// of its own (RecordDecoder::decodeAs<T>); everything else uses frame/encoding.h alone.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/encoding.h"

namespace ulmar::recordwire {

// A record field: its name on the wire and where it lives in the local record.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

// Specialise with `name` and `fields` (a tuple of field(...) in declaration order).
template <class T>
struct RecordSchema;

template <>
struct RecordSchema<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("X", &Point::X), field("Y", &Point::Y)};
};
template <>
struct RecordSchema<Rectangle> {
  static constexpr std::string_view name = "Rectangle";
  static constexpr auto fields = std::tuple{field("Min", &Rectangle::Min), field("Max", &Rectangle::Max)};
};
template <>
struct RecordSchema<Detection> {
  static constexpr std::string_view name = "Detection";
  static constexpr auto fields = std::tuple{
      field("DetectionTitle", &Detection::DetectionTitle),
      field("DetectionMajorVersion", &Detection::DetectionMajorVersion),
      field("DetectionMinorVersion", &Detection::DetectionMinorVersion),
      field("DetectionPostfix", &Detection::DetectionPostfix),
      field("DetectionRegion", &Detection::DetectionRegion),
      field("DetectionCertainty", &Detection::DetectionCertainty)};
};
template <>
struct RecordSchema<Comparison> {
  static constexpr std::string_view name = "Comparison";
  static constexpr auto fields =
      std::tuple{field("Guid1", &Comparison::Guid1), field("Guid2", &Comparison::Guid2),
                 field("PixelsChanged", &Comparison::PixelsChanged), field("Threshold", &Comparison::Threshold)};
};
template <>
struct RecordSchema<Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::tuple{
      field("PixelMats", &Clip::PixelMats),   field("Width", &Clip::Width),
      field("Height", &Clip::Height),         field("Types", &Clip::Types),
      field("Detections", &Clip::Detections), field("Comparisons", &Clip::Comparisons),
      field("Channels", &Clip::Channels),     field("Guids", &Clip::Guids),
      field("SourceData", &Clip::SourceData), field("Timestamps", &Clip::Timestamps),
      field("Salt", &Clip::Salt),             field("PBKDF2Iter", &Clip::PBKDF2Iter)};
};

template <class T>
concept IsRecord = requires { RecordSchema<T>::fields; };

template <class T>
struct VectorOf : std::false_type {};
template <class E, class A>
struct VectorOf<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct MapOf : std::false_type {};
template <class K, class V, class C, class A>
struct MapOf<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class T>
struct SharedMapOf : std::false_type {};
template <class M>
struct SharedMapOf<std::shared_ptr<M>> : MapOf<M> {
  using Map = M;
};

// Predeclared type ids.
inline constexpr std::int64_t idBool = 1, idInt = 2, idUint = 3, idFloat = 4, idBytes = 5, idString = 6,
                              idComplex = 7, idInterface = 8, firstUserId = 64;

// How deeply values may nest; wire types may refer to themselves.
inline constexpr int maxDepth = 100;
// Memory a decoded value may take: its message's size again, plus a fixed allowance for
// clips of many small frames. Together with the message that is about twice its size.
inline constexpr std::uint64_t memoryPerMessageByte = 1, memoryAllowance = 4u << 20;
// What one stream may define; Clip takes 11 definitions of 646 bytes.
inline constexpr std::size_t maxDefinitions = 1024;
inline constexpr std::uint64_t maxDefinitionBytes = 256u << 10;
// Byte strings shorter than this are copied out of the message, so that an id or a salt does
// not keep a whole received payload alive; longer ones (pixels) stay slices of it.
inline constexpr std::size_t copyBelow = 64;
// What the heap adds to a copied byte string or a long text: its block header and the
// shared count of a byte string.
inline constexpr std::uint64_t allocationOverhead = 48;

// What decoding reports when memory runs out; made ahead, since then nothing else can be.
inline const Error errOutOfMemory{"record decoding: out of memory"};

// A record type's fields, kept in about the bytes their definition took: per field its
// name's length, its name and its type id, the numbers in groups of seven bits. Where every
// 32nd field starts is noted, so that finding a field reads at most 31 others.
class WireFields {
 public:
  struct Entry {
    std::string_view name;
    std::int64_t type = 0;
  };

  std::size_t size() const { return count_; }
  // While the definition is read; throws std::bad_alloc.
  void add(std::string_view name, std::int64_t type);
  // Once all are added: no spare room is kept.
  void shrink();

  // Reads fields by index; cheapest when the indexes asked for rise, as a record's do.
  class Walk {
   public:
    explicit Walk(const WireFields& f) : f_(f) {}
    // j must be below size().
    Entry at(std::size_t j);

   private:
    const WireFields& f_;
    std::size_t index_ = 0;  // of the field that starts at pos_
    std::size_t pos_ = 0;
  };

 private:
  static constexpr std::size_t markEvery = 32;
  std::vector<std::uint8_t> packed_;
  std::vector<std::uint32_t> marks_;
  std::size_t count_ = 0;
};

struct WireType {
  WireDef::Form form = WireDef::Record;
  std::string name;
  std::int64_t elem = 0;
  std::int64_t key = 0;
  std::int64_t len = 0;
  WireFields fields;
};

// The wire fields of a record type that a local record reads, in wire order: each is the
// wire field's index shifted left by 8, or'ed with the local field's index. A definition
// holds fewer than 2^24 fields, a local record fewer than 256.
using Plan = std::vector<std::uint32_t>;
inline constexpr int planLocalBits = 8;

Error malformed(std::string text);
// A wire type that does not fit the local one; decodeTop adds the context.
Error incompatible(std::string text);
// Anything else thrown while decoding, as an error; never throws itself.
Error unexpectedFailure(const std::exception& e) noexcept;

// Runs one decoding step: memory running out, or anything else it throws, is its error.
template <class Step>
auto catchingFaults(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(errOutOfMemory);
  } catch (const std::exception& e) {
    return fail(unexpectedFailure(e));
  }
}

struct DecodeState {
  std::unordered_map<std::int64_t, WireType> types;
  // (local record, wire id) -> the wire fields it reads.
  std::map<std::pair<const void*, std::int64_t>, Plan> plans;

  // Bytes of the definition messages read so far in this stream.
  std::uint64_t definitionBytes = 0;
  // Memory that the value being decoded may still take, charged before it is allocated, so
  // that small encodings of empty elements cannot make a huge value.
  std::uint64_t budget = 0;
  Result<> spend(std::uint64_t count, std::uint64_t each) {
    if (each != 0 && count > budget / each)
      return fail(malformed("the value would take more memory than its message size allows"));
    budget -= count * each;
    return {};
  }

  const WireType* find(std::int64_t id) const {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }

  // Whether one more definition message of size bytes fits what a stream may define.
  Result<> admitDefinition(std::uint64_t size) const;
  // Fewest bytes one element of wire type id takes.
  std::size_t minEncodedSize(std::int64_t id) const { return id == idComplex ? 2 : 1; }
};

// Reads one message body; slices share its buffer.
struct Cursor {
  const Bytes& msg;
  std::size_t pos = 0;

  std::size_t left() const { return msg.size() - pos; }

  Result<std::uint64_t> getUint() {
    if (pos >= msg.size()) return fail(malformed("integer reaches past the end of its message"));
    const std::uint8_t b = msg[pos++];
    if (b <= 0x7f) return b;
    const unsigned k = 256u - b;
    if (k > 8) return fail(malformed(fmt::format("integer announces {} bytes", k)));
    if (k > left()) return fail(malformed("integer reaches past the end of its message"));
    std::uint64_t x = 0;
    for (unsigned i = 0; i < k; ++i) x = (x << 8) | msg[pos++];
    return x;
  }
  Result<std::int64_t> getInt() {
    auto u = getUint();
    if (!u) return fail(u.error());
    return (*u & 1) ? static_cast<std::int64_t>(~(*u >> 1)) : static_cast<std::int64_t>(*u >> 1);
  }
  // A count or length whose items, each at least minEach bytes, must lie inside the message.
  Result<std::size_t> getCount(std::size_t minEach = 1) {
    auto n = getUint();
    if (!n) return fail(n.error());
    if (*n > left() / minEach)
      return fail(malformed(fmt::format("count {} reaches past the end of its message", *n)));
    return static_cast<std::size_t>(*n);
  }
  Result<Bytes> getBytes() {
    auto n = getCount();
    if (!n) return fail(n.error());
    Bytes b = msg.slice(pos, *n);
    pos += *n;
    return b;
  }
  Result<std::string_view> getStringView() {
    auto n = getCount();
    if (!n) return fail(n.error());
    std::string_view s(reinterpret_cast<const char*>(msg.data()) + pos, *n);
    pos += *n;
    return s;
  }
};

// Reads and drops one value of wire type id.
Result<> skipValue(const DecodeState& s, Cursor& c, std::int64_t id, int depth);
// Describes a type id for error texts.
std::string describeId(const DecodeState& s, std::int64_t id);

template <class T>
Result<> check(DecodeState& s, std::int64_t wid);
template <class T>
Result<> read(DecodeState& s, Cursor& c, std::int64_t wid, T& out, int depth);
template <class R>
Result<const Plan*> plan(DecodeState& s, std::int64_t wid);
template <class R>
Result<> readRecord(DecodeState& s, Cursor& c, std::int64_t wid, const Plan& p, R& out, int depth);

template <class R>
struct RecordOps {
  using Fields = std::remove_cvref_t<decltype(RecordSchema<R>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static_assert(N < (1u << planLocalBits));
  template <std::size_t I>
  using MemberAt = typename std::tuple_element_t<I, Fields>::Member;

  using ReadFn = Result<> (*)(DecodeState&, Cursor&, std::int64_t, R&, int);
  using CheckFn = Result<> (*)(DecodeState&, std::int64_t);

  template <std::size_t I>
  static Result<> readField(DecodeState& s, Cursor& c, std::int64_t wid, R& out, int depth) {
    return read<MemberAt<I>>(s, c, wid, out.*(std::get<I>(RecordSchema<R>::fields).member), depth);
  }
  template <std::size_t I>
  static Result<> checkField(DecodeState& s, std::int64_t wid) {
    return check<MemberAt<I>>(s, wid);
  }

  static constexpr std::array<std::string_view, N> names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(RecordSchema<R>::fields).name...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<ReadFn, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadFn, N>{&readField<I>...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<CheckFn, N> checkers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CheckFn, N>{&checkField<I>...};
  }(std::make_index_sequence<N>{});
};

inline Result<> expectId(const DecodeState& s, std::int64_t wid, std::int64_t want, std::string_view what) {
  if (wid == want) return {};
  return fail(incompatible(fmt::format("{} does not fit {}", describeId(s, wid), what)));
}

template <class T>
Result<> check(DecodeState& s, std::int64_t wid) {
  if constexpr (std::is_same_v<T, bool>) {
    return expectId(s, wid, idBool, "a boolean");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return expectId(s, wid, idInt, "a signed integer");
  } else if constexpr (std::is_integral_v<T>) {
    return expectId(s, wid, idUint, "an unsigned integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return expectId(s, wid, idFloat, "a floating-point number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return expectId(s, wid, idString, "a string");
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return expectId(s, wid, idBytes, "a byte string");
  } else if constexpr (VectorOf<T>::value) {
    const WireType* w = s.find(wid);
    if (!w || w->form != WireDef::List) return fail(incompatible(fmt::format("{} does not fit a list", describeId(s, wid))));
    auto r = check<typename VectorOf<T>::Elem>(s, w->elem);
    if (!r) return fail(Error::wrapping("list element: " + r.error().message(), r.error()));
    return {};
  } else if constexpr (MapOf<T>::value) {
    const WireType* w = s.find(wid);
    if (!w || w->form != WireDef::Map) return fail(incompatible(fmt::format("{} does not fit a map", describeId(s, wid))));
    if (auto r = check<typename MapOf<T>::Key>(s, w->key); !r)
      return fail(Error::wrapping("map key: " + r.error().message(), r.error()));
    if (auto r = check<typename MapOf<T>::Value>(s, w->elem); !r)
      return fail(Error::wrapping("map value: " + r.error().message(), r.error()));
    return {};
  } else if constexpr (SharedMapOf<T>::value) {
    return check<typename SharedMapOf<T>::Map>(s, wid);
  } else {
    static_assert(IsRecord<T>, "no wire form for this type");
    auto p = plan<T>(s, wid);
    if (!p) return fail(p.error());
    return {};
  }
}

template <class R>
Result<const Plan*> plan(DecodeState& s, std::int64_t wid) {
  const auto key = std::pair<const void*, std::int64_t>{&RecordSchema<R>::fields, wid};
  if (auto it = s.plans.find(key); it != s.plans.end()) return &it->second;
  const WireType* w = s.find(wid);
  if (!w || w->form != WireDef::Record)
    return fail(incompatible(fmt::format("{} does not fit record {}", describeId(s, wid), RecordSchema<R>::name)));
  Plan p;
  WireFields::Walk walk(w->fields);
  for (std::size_t j = 0; j < w->fields.size(); ++j) {
    const auto [name, fid] = walk.at(j);
    for (std::size_t k = 0; k < RecordOps<R>::N; ++k) {
      if (RecordOps<R>::names[k] != name) continue;
      if (auto r = RecordOps<R>::checkers[k](s, fid); !r)
        return fail(Error::wrapping(
            fmt::format("field {} of {}: {}", name, RecordSchema<R>::name, r.error().message()), r.error()));
      p.push_back(static_cast<std::uint32_t>(j << planLocalBits | k));
      break;
    }
  }
  p.shrink_to_fit();
  return &s.plans.emplace(key, std::move(p)).first->second;
}

template <class R>
Result<> readRecord(DecodeState& s, Cursor& c, std::int64_t wid, const Plan& p, R& out, int depth) {
  if (depth > maxDepth) return fail(malformed("values nest too deeply"));
  const WireType& w = *s.find(wid);
  WireFields::Walk walk(w.fields);
  auto planned = p.begin();  // the next planned field that may come
  std::uint64_t next = 0;  // number of the next field that may come
  for (;;) {
    auto d = c.getUint();
    if (!d) return fail(d.error());
    if (*d == 0) return {};
    if (*d > w.fields.size() - next)
      return fail(malformed(fmt::format("field number past the last field of {}", describeId(s, wid))));
    const std::size_t j = next + *d - 1;
    next = j + 1;
    const std::int64_t fid = walk.at(j).type;
    while (planned != p.end() && (*planned >> planLocalBits) < j) ++planned;
    Result<> r = planned != p.end() && (*planned >> planLocalBits) == j
                     ? RecordOps<R>::readers[*planned & ((1u << planLocalBits) - 1)](s, c, fid, out, depth + 1)
                     : skipValue(s, c, fid, depth + 1);
    if (!r) return r;
  }
}

template <class T>
Result<> read(DecodeState& s, Cursor& c, std::int64_t wid, T& out, int depth) {
  if constexpr (std::is_same_v<T, bool>) {
    auto u = c.getUint();
    if (!u) return fail(u.error());
    out = *u != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = c.getInt();
    if (!v) return fail(v.error());
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
      return fail(malformed(fmt::format("integer {} does not fit {} bits", *v, sizeof(T) * 8)));
    out = static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = c.getUint();
    if (!v) return fail(v.error());
    if (*v > std::numeric_limits<T>::max())
      return fail(malformed(fmt::format("unsigned integer {} does not fit {} bits", *v, sizeof(T) * 8)));
    out = static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto u = c.getUint();
    if (!u) return fail(u.error());
    const double d = std::bit_cast<double>(__builtin_bswap64(*u));
    if constexpr (std::is_same_v<T, float>) {
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return fail(malformed(fmt::format("floating-point number {} does not fit 32 bits", d)));
    }
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = c.getStringView();
    if (!v) return fail(v.error());
    static const std::size_t inPlace = std::string().capacity();
    if (v->size() > inPlace)
      if (auto r = s.spend(1, v->size() + allocationOverhead); !r) return r;
    out.assign(*v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto v = c.getBytes();
    if (!v) return fail(v.error());
    if (v->empty()) {
      out = Bytes();
    } else if (v->size() < copyBelow) {
      if (auto r = s.spend(1, v->size() + allocationOverhead); !r) return r;
      auto own = std::make_shared<std::uint8_t[]>(v->size());
      std::memcpy(own.get(), v->data(), v->size());
      const std::uint8_t* data = own.get();
      out = Bytes(std::move(own), data, v->size());
    } else {
      out = std::move(*v);
    }
  } else if constexpr (VectorOf<T>::value) {
    if (depth > maxDepth) return fail(malformed("values nest too deeply"));
    const std::int64_t elem = s.find(wid)->elem;
    auto n = c.getCount(s.minEncodedSize(elem));
    if (!n) return fail(n.error());
    if (auto r = s.spend(*n, sizeof(typename VectorOf<T>::Elem)); !r) return r;
    out.clear();
    out.reserve(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      out.emplace_back();
      if (auto r = read(s, c, elem, out.back(), depth + 1); !r) return r;
    }
  } else if constexpr (MapOf<T>::value) {
    if (depth > maxDepth) return fail(malformed("values nest too deeply"));
    const WireType& w = *s.find(wid);
    auto n = c.getCount(s.minEncodedSize(w.key) + s.minEncodedSize(w.elem));
    if (!n) return fail(n.error());
    if (auto r = s.spend(*n, sizeof(typename T::value_type) + 4 * sizeof(void*) + allocationOverhead); !r) return r;
    for (std::size_t i = 0; i < *n; ++i) {
      typename MapOf<T>::Key k{};
      typename MapOf<T>::Value v{};
      if (auto r = read(s, c, w.key, k, depth + 1); !r) return r;
      if (auto r = read(s, c, w.elem, v, depth + 1); !r) return r;
      out.insert_or_assign(std::move(k), std::move(v));
    }
  } else if constexpr (SharedMapOf<T>::value) {
    if (auto r = s.spend(1, sizeof(typename SharedMapOf<T>::Map) + allocationOverhead); !r) return r;
    out = std::make_shared<typename SharedMapOf<T>::Map>();
    return read(s, c, wid, *out, depth);
  } else {
    auto p = plan<T>(s, wid);
    if (!p) return fail(p.error());
    return readRecord(s, c, wid, **p, out, depth);
  }
  return {};
}

// Decodes one value message body (past its type id) into a fresh T.
template <class T>
Result<T> decodeTop(DecodeState& s, const Bytes& body, std::size_t offset, std::int64_t typeId) {
  if (!s.find(typeId)) return fail(malformed(fmt::format("value of type id {}, which this stream has not defined", typeId)));
  auto p = plan<T>(s, typeId);
  if (!p) return fail(Error::wrapping("record decoding: " + p.error().message(), p.error()));
  if (s.find(typeId)->fields.size() > 0 && (*p)->empty())
    return fail(malformed(fmt::format("no field of {} matches record {}", describeId(s, typeId), RecordSchema<T>::name)));
  s.budget = memoryPerMessageByte * body.size() + memoryAllowance;
  T out{};
  Cursor c{body, offset};
  if (auto r = readRecord(s, c, typeId, **p, out, 0); !r) return fail(r.error());
  return out;
}

}  // namespace ulmar::recordwire

namespace ulmar {

template <class T>
Result<T> RecordDecoder::decodeAs() {
  if (failed_) return fail(*failed_);
  Result<T> r = recordwire::catchingFaults([&]() -> Result<T> {
    if (!state_) state_ = std::make_unique<recordwire::DecodeState>();
    auto msg = nextValue();
    if (!msg) return fail(msg.error());
    return recordwire::decodeTop<T>(*state_, msg->body, msg->offset, msg->typeId);
  });
  if (!r && !r.error().is(ErrEOF)) failed_ = r.error();
  return r;
}

}  // namespace ulmar
