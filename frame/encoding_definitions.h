#pragma once
// Type definitions as they travel, and the scalar forms they and hand-made values are
// written in: for the encoder, and for peers and tests that write streams by hand.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulmar::recordwire {

void putUint(std::vector<std::uint8_t>& out, std::uint64_t x);
void putInt(std::vector<std::uint8_t>& out, std::int64_t n);
void putFloat(std::vector<std::uint8_t>& out, double v);
void putString(std::vector<std::uint8_t>& out, std::string_view s);

// One type definition as it travels.
struct WireDef {
  enum Form { Array = 0, List = 1, Record = 2, Map = 3, SelfEncoding = 4 };
  using Fields = std::vector<std::pair<std::string, std::int64_t>>;
  std::int64_t id = 0;
  Form form = Record;
  std::string name;
  std::int64_t elem = 0;  // list and array element, map value
  std::int64_t key = 0;   // map key
  std::int64_t len = 0;   // array length
  Fields fields;          // record: name and type id
  int selfForm = 4;       // 4, 5 or 6 for the self-encoding forms

  static WireDef record(std::int64_t id, std::string name, Fields fields);
  static WireDef list(std::int64_t id, std::string name, std::int64_t elem);
  static WireDef map(std::int64_t id, std::string name, std::int64_t key, std::int64_t elem);
  static WireDef array(std::int64_t id, std::string name, std::int64_t elem, std::int64_t len);
  static WireDef selfEncoding(std::int64_t id, std::string name, int selfForm);
};

// A whole definition message: byte count, negative id, definition record.
std::vector<std::uint8_t> definitionMessage(const WireDef& def);
// A whole value message around an encoded value body (type id and value).
std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value);

// Clip's eleven definitions in the order a fresh encoder sends them.
const std::vector<WireDef>& clipSchema();

}  // namespace ulmar::recordwire
