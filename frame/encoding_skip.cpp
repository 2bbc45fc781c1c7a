// The value skipper: drops a value that the local record has no field for, by its wire type.

#include <string>

#include "frame/encoding_state.h"

namespace ulmar::recordwire {

// Built-in ids get fixed names; other ids are looked up and named by their form, with the
// definition's name in parentheses when it has one, as in "wire map 70".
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
  // w->form indexes forms, whose five entries follow WireDef::Form's values 0 to 4.
  if (w->name.empty()) return fmt::format("wire {} {}", forms[w->form], id);
  return fmt::format("wire {} {} ({})", forms[w->form], id, w->name);
}

Result<> skipValue(const DecodeState& s, Cursor& c, std::int64_t id, int depth) {
  // Depth grows by one per nesting level, so a type that refers to itself stops at maxDepth
  // instead of recursing without end.
  if (depth > maxDepth) return fail(malformed("values nest too deeply"));
  switch (id) {
    case idBool:
    case idInt:
    case idUint:
    case idFloat:
      // Each of these is a single variable-length unsigned integer on the wire, so reading one
      // integer drops the value.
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
      // The count is checked against the bytes left, counting each element as at least its
      // minEncodedSize. For example, with 10 bytes left, complex elements of 2 bytes each allow at
      // most 5, so a huge count fails before the loop starts.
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
        // Fields use the same delta numbering as definitions, bounded here by the wire type's own
        // field count.
        if (*d > w->fields.size() - next)
          return fail(malformed(fmt::format("field number past the last field of {}", describeId(s, id))));
        const std::size_t j = next + *d - 1;
        next = j + 1;
        // The skipped field's type is the j-th wire field's type.
        if (auto r = skipValue(s, c, walk.at(j).type, depth + 1); !r) return r;
      }
    }
    case WireDef::SelfEncoding:
      // A self-encoding value travels as one byte string.
      return drop(c.getBytes());
  }
  return fail(malformed("unknown wire form"));
}

}  // namespace ulmar::recordwire
