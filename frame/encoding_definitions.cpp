// The definition writer: type definition messages, and the scalar forms for hand-made values.

#include "frame/encoding_definitions.h"

#include "frame/encoding_sink.h"

namespace ulmar::recordwire {
namespace {

// Writes a record's fields in number order, leaving out zero ones.
struct RecordWriter {
  std::vector<std::uint8_t>& out;
  // Field numbers go out as the difference from the last one written, so starting at -1 makes
  // field 0 go out as 1; after field 0, writing field 2 sends 2, and readRecord adds these back
  // up.
  int prev = -1;
  void mark(int field) {
    putUint(out, static_cast<std::uint64_t>(field - prev));
    prev = field;
  }
  void integer(int field, std::int64_t v) {
    // A zero is left out altogether, and the reader then keeps the field's default.
    if (v == 0) return;
    mark(field);
    putInt(out, v);
  }
  void string(int field, std::string_view v) {
    if (v.empty()) return;
    mark(field);
    putString(out, v);
  }
  // A difference of 0 ends the record; readRecord stops at it.
  void end() { out.push_back(0); }
};

// Every form's record starts with this nested record: the name as field 0, the id as field 1.
void commonPart(std::vector<std::uint8_t>& out, const WireDef& def) {
  RecordWriter w{out};
  w.string(0, def.name);
  w.integer(1, def.id);
  w.end();
}

// A whole message around body: its byte count first.
std::vector<std::uint8_t> message(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> msg;
  // The byte count leads, so a reader knows how much to take before decoding the body.
  putUint(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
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
void putFloat(std::vector<std::uint8_t>& out, double v) { putUint(out, floatBits(v)); }
void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  putUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

WireDef WireDef::record(std::int64_t id, std::string name, Fields fields) {
  WireDef d;
  d.id = id;
  d.form = Record;
  d.name = std::move(name);
  d.fields = std::move(fields);
  return d;
}
WireDef WireDef::list(std::int64_t id, std::string name, std::int64_t elem) {
  WireDef d = record(id, std::move(name), {});
  d.form = List;
  d.elem = elem;
  return d;
}
WireDef WireDef::map(std::int64_t id, std::string name, std::int64_t key, std::int64_t elem) {
  // Built on list() so that the name, id and elem are set the same way; only the form and key
  // differ.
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
  // A definition carries its id negated, while valueMessage writes the positive id, and that sign
  // tells the two kinds of message apart.
  putInt(body, -def.id);
  const int form = def.form == WireDef::SelfEncoding ? def.selfForm : static_cast<int>(def.form);
  // This is the first field mark of the outer definition record, so the field number chosen equals
  // the form; a self-encoding type is sent under its selfForm.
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
      // A record with no fields leaves field 1 out.
      if (!def.fields.empty()) {
        w.mark(1);
        // The field count, then one small record per field: its name as field 0, its type id as
        // field 1.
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
  // w.end() closes the form's record; this byte closes the outer one that holds it.
  body.push_back(0);  // end of the definition record
  return message(body);
}

std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> body;
  putInt(body, typeId);
  body.insert(body.end(), value.begin(), value.end());
  return message(body);
}

}  // namespace ulmar::recordwire
