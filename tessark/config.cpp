/*
 * Parses the launcher's pipeline file into a Config of nodes and derives the paths around it.
 * parseConfig wraps parseDocument, which refuses NUL bytes, loads the YAML, and bounds alias
 * expansion while textKeys checks every mapping's keys. It then reads the top-level nodes sequence
 * through parseNode, and unknown keys are skipped at both levels. Flags are NUL-checked
 * recursively before valueOf turns them into a Map. The path helpers build on cleanPath and
 * getcwd.
 */
#include "tessark/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <unistd.h>

#include "platform/yamlbound.h"

namespace ulmar::tessark {
namespace {

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "null";
  }
}

// Every mapping of the document refuses repeated and non-scalar keys, also where aliases
// repeat it.
MappingKeyCheck textKeys() {
  // seen is captured anew in each returned check, so each mapping starts with an empty set. Keys
  // compare by keyText, so a null key and an empty text key count as the same key.
  return [seen = std::set<std::string>()](const YAML::Node& key) mutable -> Result<> {
    if (!key.IsScalar() && !key.IsNull())
      return fail(errorf("line {}: mapping key is {}, not text", lineOf(key), kindName(key)));
    std::string text = keyText(key);
    if (!seen.insert(text).second)
      return fail(errorf("line {}: mapping key \"{}\" already defined", lineOf(key), text));
    return {};
  };
}

// A NUL would cut the text short where it becomes an argument, a path or a log line.
Result<> refuseNul(const YAML::Node& n, std::string_view what) {
  if (n.IsScalar() && n.Scalar().find('\0') != std::string::npos)
    return fail(errorf("line {}: {} holds a NUL byte", lineOf(n), what));
  return {};
}

// Every key and text in a node's flags, which the walk above has already bounded.
Result<> refuseNulInFlags(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const auto& item : n)
      if (auto r = refuseNulInFlags(item); !r) return r;
  } else if (n.IsMap()) {
    for (const auto& entry : n) {
      if (auto r = refuseNul(entry.first, "a flags key"); !r) return r;
      if (auto r = refuseNulInFlags(entry.second); !r) return r;
    }
  }
  // Applied to the node itself last, so a scalar sequence item or mapping value is checked by the
  // recursive call made on it.
  return refuseNul(n, "a flags value");
}

Result<std::string> textField(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar())
    return fail(errorf("line {}: {} must be text, not {}", lineOf(n), key, kindName(n)));
  if (auto r = refuseNul(n, key); !r) return fail(r.error());
  return n.Scalar();
}

Result<Node> parseNode(const YAML::Node& n) {
  Node node;
  if (n.IsNull()) return node;
  if (!n.IsMap())
    return fail(errorf("line {}: a node entry must be a mapping, not {}", lineOf(n), kindName(n)));
  for (const auto& entry : n) {
    std::string key = keyText(entry.first);
    const YAML::Node& value = entry.second;
    if (key == "name") {
      auto t = textField(value, key);
      if (!t) return fail(t.error());
      node.Name = *t;
    } else if (key == "binary") {
      auto t = textField(value, key);
      if (!t) return fail(t.error());
      node.Binary = *t;
    } else if (key == "flags") {
      if (value.IsNull()) continue;
      if (!value.IsMap())
        return fail(errorf("line {}: flags must be a mapping, not {}", lineOf(value), kindName(value)));
      if (auto r = refuseNulInFlags(value); !r) return fail(r.error());
      // valueOf of a mapping node always yields a Map, so this std::get cannot throw.
      node.Flags = std::get<Map>(valueOf(value).v);
    }
  }
  return node;
}

Result<Config> parseDocument(const std::string& text) {
  // The YAML reader does not refuse a NUL byte in the text: it changes what follows.
  if (std::size_t nul = text.find('\0'); nul != std::string::npos)
    return fail(errorf("line {}: NUL byte in the file",
                       1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n')));
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Strips the library's message prefix; 10 is the length of "yaml-cpp: ".
    if (msg.rfind("yaml-cpp: ", 0) == 0) msg.erase(0, 10);
    return fail(Error(msg));
  }
  Config config;
  // Empty text, or text holding only comments, yields a Config with no nodes.
  if (root.IsNull() || !root.IsDefined()) return config;
  // Runs before any decoding, so no later step walks an unbounded document; the text's size sets
  // the budget.
  if (auto r = checkAliasExpansion(root, text.size(), textKeys); !r) return fail(r.error());
  if (!root.IsMap())
    return fail(errorf("line {}: the pipeline file must be a mapping, not {}", lineOf(root),
                       kindName(root)));
  for (const auto& entry : root) {
    // Only the nodes key is read; a second nodes key has already been refused by textKeys.
    if (keyText(entry.first) != "nodes") continue;
    const YAML::Node& nodes = entry.second;
    if (nodes.IsNull()) continue;
    if (!nodes.IsSequence())
      return fail(errorf("line {}: nodes must be a sequence, not {}", lineOf(nodes), kindName(nodes)));
    for (const auto& item : nodes) {
      auto node = parseNode(item);
      if (!node) return fail(node.error());
      config.Nodes.push_back(std::move(*node));
    }
  }
  return config;
}

}  // namespace

Result<Config> parseConfig(const std::string& text) {
  // Memory may run out on a large document; that is a parse error like any other.
  try {
    return parseDocument(text);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string s(a);
  s += '/';
  s += b;
  // With a empty, the joined text starts with a slash that is dropped here: joinPath("", "x")
  // becomes "x" before cleaning.
  if (a.empty()) s.erase(0, 1);
  return cleanPath(s);
}

std::string dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Example: a path with no slash, such as "config.yaml", lies in the current directory ".".
  if (slash == std::string_view::npos) return cleanPath(".");
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    // Doubles the buffer on ERANGE, from 4096 up to 2 MiB at most; any other error, or ERANGE at
    // that size, fails.
    if (errno != ERANGE || buf.size() > (1u << 20)) return fail(errorf("getwd: {}", errnoText(errno)));
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

}  // namespace ulmar::tessark
