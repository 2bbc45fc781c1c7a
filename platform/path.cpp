/*
 * Splits on slashes, drops empty and "." elements, and folds ".." into the element kept before it.
 */
#include "platform/path.h"

#include <vector>

namespace ulmar {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // For example, "a/../../b" pops a, then keeps the second "..", giving "../b"; "/../b" drops it
    // at the root, giving "/b".
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // An empty result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

}  // namespace ulmar
