/*
 * Decodes a value message into a local record type. check confirms that a wire type fits a local
 * type before any bytes are read, and plan matches a record's fields to wire fields by name and
 * caches that per stream. read and readRecord then walk the bytes, sending each wire field to its
 * local field's reader or to skipValue. Allocations are charged to the stream's budget first and
 * counts are bounded by the bytes left, so a small message cannot build a large value.
 */
#pragma once
// The values of a value message, read into a local record by the stream's definitions (a
// record's fields matched by name, every other type by its form) or skipped where the local
// record has no field for them.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "encoding/records.h"
#include "encoding/scalar.h"
#include "encoding/stream.h"

namespace ulmar::encoding {

// Reads and drops one value of wire type id.
Result<> skipValue(const StreamState& s, Cursor& c, std::int64_t id, int depth);

// Declared ahead because check, plan, read and readRecord call one another through RecordOps and
// nested element types.
template <class T>
Result<> check(StreamState& s, std::int64_t wid);
template <class T>
Result<> read(StreamState& s, Cursor& c, std::int64_t wid, T& out, int depth);
template <class R>
Result<const Plan*> plan(StreamState& s, std::int64_t wid);
template <class R>
Result<> readRecord(StreamState& s, Cursor& c, std::int64_t wid, const Plan& p, R& out, int depth);

// Turns a record's compile-time field list into arrays indexed by local field number (names,
// readers and checkers), so a plan entry can pick a field's code at run time by its low bits.
template <class R>
struct RecordOps {
  using Fields = std::remove_cvref_t<decltype(RecordSchema<R>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  // Plan entries keep the local index in their low planLocalBits bits, so a record with 256 or
  // more fields cannot be planned.
  static_assert(N < (1u << planLocalBits));
  template <std::size_t I>
  using MemberAt = typename std::tuple_element_t<I, Fields>::Member;

  using ReadFn = Result<> (*)(StreamState&, Cursor&, std::int64_t, R&, int);
  using CheckFn = Result<> (*)(StreamState&, std::int64_t);

  template <std::size_t I>
  static Result<> readField(StreamState& s, Cursor& c, std::int64_t wid, R& out, int depth) {
    return read<MemberAt<I>>(s, c, wid, out.*(std::get<I>(RecordSchema<R>::fields).member), depth);
  }
  template <std::size_t I>
  static Result<> checkField(StreamState& s, std::int64_t wid) {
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

inline Result<> expectId(const StreamState& s, std::int64_t wid, std::int64_t want, std::string_view what) {
  if (wid == want) return {};
  return fail(incompatible(fmt::format("{} does not fit {}", s.describe(wid), what)));
}

template <class T>
Result<> check(StreamState& s, std::int64_t wid) {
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
    if (!w || w->form != WireDef::List) return fail(incompatible(fmt::format("{} does not fit a list", s.describe(wid))));
    // Errors are wrapped with their place, so nested failures read as a path such as "list
    // element: map key: ...".
    auto r = check<typename VectorOf<T>::Elem>(s, w->elem);
    if (!r) return fail(Error::wrapping("list element: " + r.error().message(), r.error()));
    return {};
  } else if constexpr (MapOf<T>::value) {
    const WireType* w = s.find(wid);
    if (!w || w->form != WireDef::Map) return fail(incompatible(fmt::format("{} does not fit a map", s.describe(wid))));
    if (auto r = check<typename MapOf<T>::Key>(s, w->key); !r)
      return fail(Error::wrapping("map key: " + r.error().message(), r.error()));
    if (auto r = check<typename MapOf<T>::Value>(s, w->elem); !r)
      return fail(Error::wrapping("map value: " + r.error().message(), r.error()));
    return {};
  } else if constexpr (SharedMapOf<T>::value) {
    return check<typename SharedMapOf<T>::Map>(s, wid);
  } else {
    // Any other type must be a record; checking it builds and caches its plan, which in turn
    // checks its matched fields.
    static_assert(IsRecord<T>, "no wire form for this type");
    auto p = plan<T>(s, wid);
    if (!p) return fail(p.error());
    return {};
  }
}

template <class R>
Result<const Plan*> plan(StreamState& s, std::int64_t wid) {
  // The address of the record's field list stands for R in the key, so each pair of local record
  // and wire id is planned once per stream and later calls return the cached plan.
  const auto key = std::pair<const void*, std::int64_t>{&RecordSchema<R>::fields, wid};
  if (auto it = s.plans.find(key); it != s.plans.end()) return &it->second;
  const WireType* w = s.find(wid);
  if (!w || w->form != WireDef::Record)
    return fail(incompatible(fmt::format("{} does not fit record {}", s.describe(wid), RecordSchema<R>::name)));
  Plan p;
  WireFields::Walk walk(w->fields);
  // Walks wire fields in wire order, so the plan comes out sorted by wire index, which readRecord
  // relies on to move through it. Wire fields with no local field of the same name are left out
  // and will be skipped.
  for (std::size_t j = 0; j < w->fields.size(); ++j) {
    const auto [name, fid] = walk.at(j);
    for (std::size_t k = 0; k < RecordOps<R>::N; ++k) {
      if (RecordOps<R>::names[k] != name) continue;
      if (auto r = RecordOps<R>::checkers[k](s, fid); !r)
        return fail(Error::wrapping(
            fmt::format("field {} of {}: {}", name, RecordSchema<R>::name, r.error().message()), r.error()));
      // For example, wire field 3 matched to local field 2 gives 3 << 8 | 2 = 770.
      p.push_back(static_cast<std::uint32_t>(j << planLocalBits | k));
      break;
    }
  }
  p.shrink_to_fit();
  // Cached even when empty; the returned pointer stays valid because std::map does not move its
  // nodes when others are inserted.
  return &s.plans.emplace(key, std::move(p)).first->second;
}

template <class R>
Result<> readRecord(StreamState& s, Cursor& c, std::int64_t wid, const Plan& p, R& out, int depth) {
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
      return fail(malformed(fmt::format("field number past the last field of {}", s.describe(wid))));
    const std::size_t j = next + *d - 1;
    next = j + 1;
    const std::int64_t fid = walk.at(j).type;
    while (planned != p.end() && (*planned >> planLocalBits) < j) ++planned;
    // A plan hit runs the local field's reader, picked by the low bits; any other field is read
    // and dropped. With the plan {1<<8|0, 4<<8|1}, wire fields 1 and 4 go to local fields 0 and 1
    // and field 2 is skipped.
    Result<> r = planned != p.end() && (*planned >> planLocalBits) == j
                     ? RecordOps<R>::readers[*planned & ((1u << planLocalBits) - 1)](s, c, fid, out, depth + 1)
                     : skipValue(s, c, fid, depth + 1);
    if (!r) return r;
  }
}

template <class T>
Result<> read(StreamState& s, Cursor& c, std::int64_t wid, T& out, int depth) {
  if constexpr (std::is_same_v<T, bool>) {
    auto u = c.getUint();
    if (!u) return fail(u.error());
    out = *u != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = c.getInt();
    if (!v) return fail(v.error());
    // A value outside T's range fails instead of being truncated; for int8_t, 200 is rejected.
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
    // Floats travel with their bytes reversed, so the sign and exponent land in the low bytes:
    // 1.0, with bits 0x3FF0000000000000, becomes 0xF03F and takes three bytes, 254, 0xF0, 0x3F.
    const double d = std::bit_cast<double>(__builtin_bswap64(*u));
    if constexpr (std::is_same_v<T, float>) {
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return fail(malformed(fmt::format("floating-point number {} does not fit 32 bits", d)));
    }
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = c.getStringView();
    if (!v) return fail(v.error());
    // Strings no longer than an empty string's capacity are stored inside the object and take no
    // heap block, so only longer ones are charged.
    static const std::size_t inPlace = std::string().capacity();
    if (v->size() > inPlace)
      if (auto r = s.spend(1, v->size() + allocationOverhead); !r) return r;
    out.assign(*v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto v = c.getBytes();
    if (!v) return fail(v.error());
    // Short byte strings are copied into their own block so they do not keep the whole message
    // alive; longer ones stay slices of it and add no memory beyond the message, so they are not
    // charged.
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
    // Charged for all elements before reserve, so a count bounded only by the bytes left, such as
    // a million one-byte empty elements, cannot reserve more than the budget allows.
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
    // Each entry is charged its pair plus four pointers for node bookkeeping and a heap header.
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
Result<T> decodeTop(StreamState& s, const Bytes& body, std::size_t offset, std::int64_t typeId) {
  if (!s.find(typeId)) return fail(malformed(fmt::format("value of type id {}, which this stream has not defined", typeId)));
  auto p = plan<T>(s, typeId);
  if (!p) return fail(Error::wrapping("record decoding: " + p.error().message(), p.error()));
  // A wire record that has fields but none matching by name is refused, since decoding it would
  // only yield a default T; a wire record without fields is allowed.
  if (s.find(typeId)->fields.size() > 0 && (*p)->empty())
    return fail(malformed(fmt::format("no field of {} matches record {}", s.describe(typeId), RecordSchema<T>::name)));
  // The budget is reset for each message: a 1 MiB body gets 1 MiB plus the 4 MiB allowance, 5 MiB
  // in all.
  s.budget = memoryPerMessageByte * body.size() + memoryAllowance;
  T out{};
  Cursor c{body, offset};
  if (auto r = readRecord(s, c, typeId, **p, out, 0); !r) return fail(r.error());
  return out;
}

}  // namespace ulmar::encoding
