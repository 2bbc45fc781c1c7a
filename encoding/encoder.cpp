/*
 * Encodes a Clip as the definition messages followed by one value message, running the same
 * templated writers over different sinks: one counts bytes, one appends to a vector, one gathers
 * pieces. Each entry point counts the value first. Its byte count then goes ahead of the body and
 * is checked against maxRecordMessage before anything is written.
 */
#include "encoding/encoder.h"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "encoding/definition.h"
#include "encoding/message.h"
#include "encoding/records.h"
#include "encoding/scalar.h"

namespace ulmar {
namespace encoding {
namespace {

template <class S, class T>
void put(S& s, const T& v);

template <class S, class R>
void putRecord(S& s, const R& r) {
  // Field numbers are schema positions; prev starts at -1, so if PixelMats is empty and Width is
  // sent first, its gap is 2.
  int prev = -1;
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
      // Zero fields are left out; a null map pointer counts as zero here but is sent as an empty
      // map inside a list.
      if (zero) return;
      uintTo(s, static_cast<std::uint64_t>(i - prev));
      put(s, v);
      prev = i;
    };
    (one(std::integral_constant<int, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>>{});
  s.byte(0);
}

template <class S, class T>
void put(S& s, const T& v) {
  // bool is tested first because it is also an integral type.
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
    if (!v) {
      s.byte(0);  // a list element without a map travels as an empty map
      return;
    }
    put(s, *v);
  } else {
    putRecord(s, v);
  }
}

// The type id and record of one value message, as counted or written by S.
template <class S>
void clipBody(S& s, const Clip& c) {
  // definedId<Clip> is 64, the first user id; definitions carry their ids negated instead.
  intTo(s, definedId<Clip>);
  putRecord(s, c);
}

// The byte length of x's encoding, found by running the encoder into SizeSink.
std::size_t uintLen(std::uint64_t x) {
  SizeSink s;
  uintTo(s, x);
  return s.n;
}

// The byte count of c's value message, past its own count.
Result<std::uint64_t> valueSize(const Clip& c) {
  SizeSink size;
  clipBody(size, c);
  // The same limit messageHead refuses when reading, so an oversized value fails here instead of
  // at the receiver.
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

const std::vector<std::vector<std::uint8_t>>& clipDefinitions() {
  // Built once, on first use, and kept for the program's life; C++ runs this initialisation once
  // even with concurrent first callers.
  static const std::vector<std::vector<std::uint8_t>> defs = [] {
    std::vector<std::vector<std::uint8_t>> d;
    for (const auto& def : clipSchema()) d.push_back(definitionMessage(def));
    return d;
  }();
  return defs;
}

}  // namespace
}  // namespace encoding

using namespace encoding;

Result<> RecordEncoder::encode(const Clip& c) {
  // Only the first call sends the definitions; later ones send just the value.
  if (!sentTypes_) {
    sentTypes_ = true;
    for (const auto& msg : clipDefinitions())
      if (auto r = out_.write(msg); !r) return r;
  }
  std::vector<std::uint8_t> msg;
  if (auto r = appendValue(msg, c); !r) return r;
  return out_.write(msg);
}

Result<> appendEncodedClip(std::vector<std::uint8_t>& out, const Clip& c) {
  for (const auto& msg : clipDefinitions()) out.insert(out.end(), msg.begin(), msg.end());
  return appendValue(out, c);
}

Result<std::vector<std::uint8_t>> encodeClip(const Clip& c) {
  std::vector<std::uint8_t> out;
  if (auto r = appendEncodedClip(out, c); !r) return fail(r.error());
  return out;
}

Result<GatheredClip> encodeClipGathered(const Clip& c) {
  auto size = valueSize(c);
  if (!size) return fail(size.error());
  GatherSink s;
  s.side.reserve(4096);
  for (const auto& msg : clipDefinitions()) s.bytes(msg.data(), msg.size());
  uintTo(s, *size);
  clipBody(s, c);
  s.closeSide();
  GatheredClip g;
  // Pieces in the side buffer are offsets, since that buffer can reallocate while it grows. Spans
  // are made only after it has moved into g, and moving the vector keeps its storage.
  g.side_ = std::move(s.side);
  g.parts_.reserve(s.pieces.size());
  for (const auto& p : s.pieces) {
    // Other pieces point straight at clip bytes that were never copied.
    g.parts_.emplace_back(p.outside ? p.outside : g.side_.data() + p.offset, p.size);
    g.size_ += p.size;
  }
  return g;
}

}  // namespace ulmar
