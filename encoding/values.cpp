/*
 * Skips one encoded value by walking its wire type: built-in scalars are read as unsigned integers
 * or length-prefixed strings, lists and maps recurse per element, records follow field deltas
 * until a zero, and self-encoding types are skipped as byte strings. Depth is checked on entry so
 * that wire types which refer to themselves cannot recurse without end.
 */
#include "encoding/values.h"

namespace ulmar::encoding {

Result<> skipValue(const StreamState& s, Cursor& c, std::int64_t id, int depth) {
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
      // Each element takes at least minEncodedSize bytes, so a count that could not fit in the
      // rest of the message fails before the loop.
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
        // Field numbers come as deltas from the last field read, checked as a subtraction so a
        // large delta cannot wrap; with 3 fields and next at 1, any delta above 2 fails.
        if (*d > w->fields.size() - next)
          return fail(malformed(fmt::format("field number past the last field of {}", s.describe(id))));
        const std::size_t j = next + *d - 1;
        next = j + 1;
        if (auto r = skipValue(s, c, walk.at(j).type, depth + 1); !r) return r;
      }
    }
    case WireDef::SelfEncoding:
      return drop(c.getBytes());
  }
  return fail(malformed("unknown wire form"));
}

}  // namespace ulmar::encoding
