// The definition parser: a type definition record as it arrives, into a WireType.

#include "frame/encoding_state.h"

namespace ulmar::recordwire {
namespace {

// Reads a record of the definition format: calls each(field number) for every field sent.
template <class Each>
Result<> definitionFields(Cursor& c, std::uint64_t fieldCount, Each each) {
  // Field numbers arrive as deltas from the previous field, and 0 ends the record. With fieldCount
  // 3, deltas 1 then 2 give fields 0 and 2, and a further delta would exceed fieldCount - next =
  // 0. The check subtracts rather than adding next + *d, so a huge delta cannot overflow.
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

Result<> typeRef(Cursor& c, std::int64_t& out) {
  auto v = c.getInt();
  if (!v) return fail(v.error());
  // Only positive ids are accepted; 0 stays the 'not set' value that readDefinition's final member
  // check looks for.
  if (*v <= 0) return fail(malformed(fmt::format("type definition refers to type id {}", *v)));
  out = *v;
  return {};
}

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

}  // namespace

Result<WireType> readDefinition(Cursor& c) {
  WireType w;
  int forms = 0;
  // The outer record has seven field numbers, one per form: 0 to 3 are array, list, record and
  // map, and 4 to 6 all become SelfEncoding. Exactly one may appear.
  auto r = definitionFields(c, 7, [&](std::uint64_t form) -> Result<> {
    if (++forms > 1) return fail(malformed("type definition holds more than one form"));
    w.form = form >= 4 ? WireDef::SelfEncoding : static_cast<WireDef::Form>(form);
    switch (form) {
      case 0:
        return definitionFields(c, 3, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
          if (num == 1) return typeRef(c, w.elem);
          // Field 2 is the array length, stored as sent.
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
          // Each entry is itself a two-field record: field 0 the field's name, field 1 its type
          // id.
          for (std::size_t i = 0; i < *n; ++i) {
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
            // An entry that never sends field 1 leaves type at 0 and is rejected; one without
            // field 0 keeps an empty name.
            if (type == 0) return fail(malformed("record field without a type in a type definition"));
            w.fields.add(name, type);
          }
          w.fields.shrink();
          return {};
        });
      case 3:
        return definitionFields(c, 3, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
          // In a map definition, field 1 is the key type and field 2 the element type.
          return typeRef(c, num == 1 ? w.key : w.elem);
        });
      default:
        // Self-encoding forms carry only the common fields.
        return definitionFields(c, 1, [&](std::uint64_t) { return commonFields(c, w); });
    }
  });
  if (!r) return fail(r.error());
  if (forms == 0) return fail(malformed("type definition holds no form"));
  // Members are checked only after the whole record is read, because any field may be omitted; a
  // list that never sent its element type ends with elem 0 and fails here.
  const bool needsElem = w.form == WireDef::Array || w.form == WireDef::List || w.form == WireDef::Map;
  if ((needsElem && w.elem == 0) || (w.form == WireDef::Map && w.key == 0))
    return fail(malformed("type definition lacks a member type"));
  return w;
}


}  // namespace ulmar::recordwire
