#pragma once
// The bound that every reader of a YAML file holds before it decodes the document: how far
// its aliases may expand it.

#include <cstddef>
#include <functional>

#include <yaml-cpp/yaml.h>

#include "platform/error.h"

namespace ulmar {

// Checks the keys of one mapping, one after the other, as the walk reaches them.
using MappingKeyCheck = std::function<Result<>(const YAML::Node& key)>;

// Aliases make shared nodes: a few hundred bytes of text can stand for gigabytes, or for an
// endless document (an alias inside its own anchor's node). The walk goes through the
// document as its aliases expand it, counting one for each node and each byte of its text
// against a budget that no text without aliases exhausts (twice the text's size and about a
// million more), and no deeper than such text can nest (1000 levels). Errors read
// "line N: ...". When keys is given, each mapping that the walk enters gets a check of its
// own from it, which sees every key of that mapping after the key is counted.
Result<> checkAliasExpansion(const YAML::Node& root, std::size_t textSize,
                             const std::function<MappingKeyCheck()>& keys = {});

}  // namespace ulmar
