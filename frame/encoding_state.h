#pragma once
// What decoding keeps for one stream (its definitions, the plans matching them to local
// records, the memory a value may still take) and the cursor that reads a message body.

#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/bytes.h"
#include "frame/encoding_definitions.h"
#include "frame/encoding_fields.h"
#include "frame/encoding_schema.h"
#include "platform/error.h"

namespace ulmar::recordwire {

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

// Reads one definition record, past its message's type id (the definition parser).
Result<WireType> readDefinition(Cursor& c);

// A step whose value is not needed.
template <class T>
Result<> drop(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ulmar::recordwire
