/*
 * Writes a WireDef as a framed definition message and reads a definition record back into a
 * WireType. Both sides share one layout: each field sent is preceded by the gap from the last
 * field number sent, counted from -1, and a zero byte ends the record. The definition record's one
 * field is numbered by its form. That field's record starts with a nested common record of name
 * and id, then holds the form's member type ids.
 */
#include "encoding/definition.h"

#include "encoding/message.h"

namespace ulmar::encoding {
namespace {

// Writes a record's fields in number order, leaving out zero ones.
struct RecordWriter {
  std::vector<std::uint8_t>& out;
  int prev = -1;
  // Writes the gap from the previous number: field 0 first goes out as 1, then field 2 as 2.
  // Callers must mark fields in rising order.
  void mark(int field) {
    putUint(out, static_cast<std::uint64_t>(field - prev));
    prev = field;
  }
  void integer(int field, std::int64_t v) {
    // Zero is left out, as is an empty string below; the reader's defaults are zero and empty.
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

// The nested record with the name as field 0 and the type's id as field 1; with both empty it is
// just its end byte.
void commonPart(std::vector<std::uint8_t>& out, const WireDef& def) {
  RecordWriter w{out};
  w.string(0, def.name);
  w.integer(1, def.id);
  w.end();
}

}  // namespace

WireDef WireDef::record(std::int64_t id, std::string name, Fields fields) {
  WireDef d;
  d.id = id;
  d.form = Record;
  d.name = std::move(name);
  d.fields = std::move(fields);
  return d;
}
WireDef WireDef::list(std::int64_t id, std::string name, std::int64_t elem) {
  // Each factory builds on a simpler one (list on record, map and array on list), so id and name
  // are set in one place.
  WireDef d = record(id, std::move(name), {});
  d.form = List;
  d.elem = elem;
  return d;
}
WireDef WireDef::map(std::int64_t id, std::string name, std::int64_t key, std::int64_t elem) {
  WireDef d = list(id, std::move(name), elem);
  d.form = Map;
  d.key = key;
  return d;
}
WireDef WireDef::array(std::int64_t id, std::string name, std::int64_t elem, std::int64_t len) {
  WireDef d = list(id, std::move(name), elem);
  d.form = Array;
  d.len = len;
  return d;
}
WireDef WireDef::selfEncoding(std::int64_t id, std::string name, int selfForm) {
  WireDef d = record(id, std::move(name), {});
  d.form = SelfEncoding;
  d.selfForm = selfForm;
  return d;
}

std::vector<std::uint8_t> definitionMessage(const WireDef& def) {
  std::vector<std::uint8_t> body;
  putInt(body, -def.id);
  // The outer record's one field is numbered by the form and its gap counts from -1, hence form +
  // 1: a list writes 2, self-encoding form 5 writes 6.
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
      if (!def.fields.empty()) {
        // Field 1: a count, then one small record per field, with the name as field 0 and the type
        // id as field 1.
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
  // Closes the form's record; the zero after it closes the outer record, so every body ends in two
  // zero bytes.
  w.end();
  body.push_back(0);  // end of the definition record
  return framedMessage(body);
}

namespace {

// Reads a record of the definition format: calls each(field number) for every field sent.
template <class Each>
Result<> definitionFields(Cursor& c, std::uint64_t fieldCount, Each each) {
  // next is the lowest number still allowed; gap d names field next + d - 1, so numbers strictly
  // rise and none repeats.
  std::uint64_t next = 0;
  for (;;) {
    auto d = c.getUint();
    if (!d) return fail(d.error());
    if (*d == 0) return {};
    // Checked before the sum so nothing wraps: with fieldCount 3 and next 1, gap 2 gives field 2
    // and gap 3 fails. next never passes fieldCount.
    if (*d > fieldCount - next) return fail(malformed("type definition has a field number past its last field"));
    const std::uint64_t num = next + *d - 1;
    next = num + 1;
    if (auto r = each(num); !r) return r;
  }
}

Result<> typeRef(Cursor& c, std::int64_t& out) {
  auto v = c.getInt();
  if (!v) return fail(v.error());
  // Ids of 0 or below are refused, so a member id still 0 after reading means its field never
  // came.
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
  auto r = definitionFields(c, 7, [&](std::uint64_t form) -> Result<> {
    // A second form field fails, so one definition describes one type; forms 4 to 6 all become
    // SelfEncoding.
    if (++forms > 1) return fail(malformed("type definition holds more than one form"));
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
            std::string_view name;
            std::int64_t type = 0;
            // The name field may be absent and leaves the name empty; the type field may not.
            auto fr = definitionFields(c, 2, [&](std::uint64_t fnum) -> Result<> {
              if (fnum == 1) return typeRef(c, type);
              auto s = c.getStringView();
              if (!s) return fail(s.error());
              name = *s;
              return {};
            });
            if (!fr) return fr;
            if (type == 0) return fail(malformed("record field without a type in a type definition"));
            w.fields.add(name, type);
          }
          w.fields.shrink();
          return {};
        });
      case 3:
        return definitionFields(c, 3, [&](std::uint64_t num) -> Result<> {
          if (num == 0) return commonFields(c, w);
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

}  // namespace ulmar::encoding
