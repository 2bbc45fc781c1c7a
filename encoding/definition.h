#pragma once
// Type definitions, the messages in which a stream says what its values look like: written
// from a WireDef (by the encoder, and by peers and tests that make streams by hand), and read
// into a WireType as a stream's decoder receives them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "encoding/fields.h"
#include "encoding/scalar.h"
#include "platform/error.h"

namespace ulmar::encoding {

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

// A received definition, as decoding keeps it: the fields packed, the id its map key.
struct WireType {
  WireDef::Form form = WireDef::Record;
  std::string name;
  std::int64_t elem = 0;
  std::int64_t key = 0;
  std::int64_t len = 0;
  WireFields fields;
};

// Reads one definition record, past its message's type id.
Result<WireType> readDefinition(Cursor& c);

}  // namespace ulmar::encoding
