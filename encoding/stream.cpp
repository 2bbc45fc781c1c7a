/*
 * Bounds how much a stream may define and names wire type ids for error texts: built-in ids get
 * fixed phrases, defined ones their form and id, plus their name if they have one.
 */
#include "encoding/stream.h"

namespace ulmar::encoding {

Result<> StreamState::admitDefinition(std::uint64_t size) const {
  if (types.size() >= maxDefinitions)
    return fail(malformed(fmt::format("more than {} type definitions in one stream", maxDefinitions)));
  // Subtracting from the bound instead of adding size to definitionBytes keeps a huge announced
  // size from wrapping the sum.
  if (size > maxDefinitionBytes - definitionBytes)
    return fail(malformed(fmt::format("type definitions of more than {} bytes in one stream", maxDefinitionBytes)));
  return {};
}

std::string StreamState::describe(std::int64_t id) const {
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
  const WireType* w = find(id);
  if (!w) return fmt::format("undefined wire type {}", id);
  // Indexed by w->form, so the entries must stay in the order of WireDef's forms.
  static constexpr const char* forms[] = {"array", "list", "record", "map", "self-encoding type"};
  if (w->name.empty()) return fmt::format("wire {} {}", forms[w->form], id);
  return fmt::format("wire {} {} ({})", forms[w->form], id, w->name);
}

}  // namespace ulmar::encoding
