#pragma once
// A node's `flags` mapping as typed values, and its rendering as command-line arguments.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace ulmar::tessark {

// A point in time as read from the file: the instant, and the zone it was written in.
struct TimePoint {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC
  std::string zoneName;       // empty for a zone known only by its offset
  bool operator==(const TimePoint&) const = default;
};

struct Value;
struct Entry;
using List = std::vector<Value>;
// Entries in file order; keys are unique (the pipeline parse refuses repeats).
using Map = std::vector<Entry>;

struct Null {
  bool operator==(const Null&) const = default;
};

// Compared by hand, and its entries are a class of their own rather than pairs: clang (the
// fuzzing build's compiler) cannot default or instantiate those comparisons of a type that
// holds itself.
struct Value {
  std::variant<Null, bool, int64_t, uint64_t, double, std::string, TimePoint, List, Map> v;
  bool operator==(const Value& other) const;
};

struct Entry {
  std::string first;
  Value second;
  bool operator==(const Entry&) const = default;
};

// Types a plain (untagged, unquoted) scalar the way the pipeline file's values are read.
Value typePlainScalar(const std::string& text);

// Types any YAML node: quoted, block and !!str scalars are text, sequences lists, mappings
// maps. Mapping keys become their text; repeated keys are not checked here.
Value valueOf(const YAML::Node& node);

// The text a mapping key stands for: a null key is "", any other scalar its text as written.
std::string keyText(const YAML::Node& key);

// Shortest round-trip digits, exponent form when the exponent is below -4 or at least 6.
std::string floatForm(double value);

// The default text form of a value ("<nil>", "[a b]", "map[a:1 b:2]", ...).
std::string textForm(const Value& value);

// One argument per entry of flags, in flags' order. A flags value that is not a map
// (null, absent) gives no arguments.
std::vector<std::string> buildArgs(const Map& flags);
std::vector<std::string> buildArgs(const YAML::Node& flags);

// Parses the forms of a point in time that plain scalars may take.
bool parseTimestamp(const std::string& text, TimePoint& out);

}  // namespace ulmar::tessark
