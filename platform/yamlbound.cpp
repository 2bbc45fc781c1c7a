/*
 * Walks a YAML document depth first as its aliases expand it, charging each node one unit plus its
 * scalar's length against a budget fixed by the text size, and stopping at a fixed depth.
 * checkAliasExpansion builds one walk for each call. visit charges a node, then recurses through
 * sequence items or mapping entries while path_ holds the chain of ancestors. For each mapping,
 * the optional factory yields a fresh key check, which is called on each key after that key is
 * charged.
 */
#include "platform/yamlbound.h"

#include <vector>

namespace ulmar {

namespace {

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

class ExpansionWalk {
 public:
  // Deeper than the YAML parser lets text nest: only aliases reach it.
  static constexpr std::size_t kMaxDepth = 1000;
  // What aliases may add beyond twice the text's own size.
  static constexpr std::size_t kAliasAllowance = std::size_t{1} << 20;

  // Example: a 500-byte text gets limit 2·500 + 1048576 = 1049576 units, and left_ counts down
  // from there over the whole walk.
  ExpansionWalk(std::size_t textSize, const std::function<MappingKeyCheck()>& keys)
      : limit_(2 * textSize + kAliasAllowance), left_(limit_), keys_(keys) {}

  Result<> visit(const YAML::Node& node) {
    if (auto r = charge(node); !r) return r;
    if (!node.IsSequence() && !node.IsMap()) return {};
    // A node reached again through an alias is the same node by is(), so a repeat on the path at
    // this depth means a cycle rather than plain nesting.
    if (path_.size() == kMaxDepth) {
      if (closesCycle())
        return fail(errorf("line {}: an alias refers to a node that contains it", lineOf(node)));
      return fail(errorf("line {}: nested deeper than {} levels", lineOf(node), kMaxDepth));
    }
    path_.push_back(node);
    Result<> r = node.IsSequence() ? visitItems(node) : visitEntries(node);
    path_.pop_back();
    return r;
  }

 private:
  Result<> charge(const YAML::Node& n) {
    std::size_t cost = 1 + (n.IsScalar() ? n.Scalar().size() : 0);
    if (cost > left_)
      return fail(errorf("line {}: aliases expand the document beyond {} bytes", lineOf(n), limit_));
    left_ -= cost;
    return {};
  }

  Result<> visitItems(const YAML::Node& seq) {
    for (const auto& item : seq)
      if (auto r = visit(item); !r) return r;
    return {};
  }

  Result<> visitEntries(const YAML::Node& map) {
    MappingKeyCheck check = keys_ ? keys_() : MappingKeyCheck();
    for (const auto& entry : map) {
      const YAML::Node& key = entry.first;
      if (auto r = charge(key); !r) return r;
      if (check)
        if (auto r = check(key); !r) return r;
      if (auto r = visit(entry.second); !r) return r;
    }
    return {};
  }

  // Only asked once the walk is at its depth limit: whether some node is its own ancestor.
  bool closesCycle() const {
    for (std::size_t i = 0; i < path_.size(); ++i)
      for (std::size_t j = i + 1; j < path_.size(); ++j)
        if (path_[i].is(path_[j])) return true;
    return false;
  }

  const std::size_t limit_;
  std::size_t left_;
  const std::function<MappingKeyCheck()>& keys_;
  std::vector<YAML::Node> path_;
};

}  // namespace

Result<> checkAliasExpansion(const YAML::Node& root, std::size_t textSize,
                             const std::function<MappingKeyCheck()>& keys) {
  return ExpansionWalk(textSize, keys).visit(root);
}

}  // namespace ulmar
