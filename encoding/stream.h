#pragma once
// What decoding keeps for one stream: its definitions, the plans matching them to local
// records, and the memory a value may still take; and the bounds on all of these.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoding/definition.h"
#include "encoding/malformed.h"
#include "encoding/records.h"
#include "platform/error.h"

namespace ulmar::encoding {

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

// The wire fields of a record type that a local record reads, in wire order: each is the
// wire field's index shifted left by 8, or'ed with the local field's index. A definition
// holds fewer than 2^24 fields, a local record fewer than 256.
using Plan = std::vector<std::uint32_t>;
inline constexpr int planLocalBits = 8;

struct StreamState {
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
  // A type id for error texts.
  std::string describe(std::int64_t id) const;
};

}  // namespace ulmar::encoding
