/*
 * Builds Clip's type definitions from the record schemas: records name each field and its wireIdOf
 * type, lists their element type, the map its key and value types.
 */
#include "encoding/records.h"

#include <string>
#include <utility>

namespace ulmar::encoding {
namespace {

template <class R>
WireDef recordOf() {
  WireDef::Fields fields;
  std::apply(
      [&](const auto&... f) {
        (fields.emplace_back(std::string(f.name), wireIdOf<typename std::remove_cvref_t<decltype(f)>::Member>()), ...);
      },
      RecordSchema<R>::fields);
  return WireDef::record(definedId<R>, std::string(RecordSchema<R>::name), std::move(fields));
}

template <class L>
WireDef listOf(std::string name) {
  return WireDef::list(definedId<L>, std::move(name), wireIdOf<typename VectorOf<L>::Elem>());
}

template <class M>
WireDef mapOf() {
  // The map's definition goes out with an empty name.
  return WireDef::map(definedId<M>, "", wireIdOf<typename MapOf<M>::Key>(), wireIdOf<typename MapOf<M>::Value>());
}

}  // namespace

// Send order is not id order: after Clip (64) and 65 come 71, 70 and 69 before Detection (66). The
// list at 71 names 70, the map behind its element pointer, as its element.
const std::vector<WireDef>& clipSchema() {
  // A type's definition comes before those of its members, each type once.
  static const std::vector<WireDef> schema = {
      recordOf<Clip>(),
      listOf<std::vector<Bytes>>("[][]uint8"),
      listOf<std::vector<DetectionMapPtr>>("[]map[string][]frame.Detection"),
      mapOf<DetectionMap>(),
      listOf<std::vector<Detection>>(""),
      recordOf<Detection>(),
      recordOf<Rectangle>(),
      recordOf<Point>(),
      listOf<std::vector<Comparison>>("[]frame.Comparison"),
      recordOf<Comparison>(),
      listOf<std::vector<std::uint64_t>>("[]uint64"),
  };
  return schema;
}

}  // namespace ulmar::encoding
