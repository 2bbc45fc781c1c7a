#pragma once
// Lexical path operations on slash-separated paths; the file system is never asked.

#include <string>
#include <string_view>

namespace ulmar {

// The shortest equivalent path: single slashes, no "." elements, ".." folded into the
// element before it where there is one (and dropped at the root); "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace ulmar
