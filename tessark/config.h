#pragma once
// The launcher's pipeline file and the paths derived from it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "tessark/options.h"

namespace ulmar::tessark {

struct Node {
  std::string Name;
  std::string Binary;
  Map Flags;
};

struct Config {
  std::vector<Node> Nodes;
};

// Parses a pipeline file's text. A repeated key in any mapping of the document, or a value of
// the wrong shape, fails the whole parse.
Result<Config> parseConfig(const std::string& text);

// Joins the parts with "/" and cleans; a later part is joined as relative even when it
// begins with "/".
std::string joinPath(std::string_view a, std::string_view b);
// The directory part of a cleaned path.
std::string dirOf(std::string_view path);

// The absolute, cleaned form of path (relative paths are taken from the working directory).
Result<std::string> absPath(std::string_view path);

}  // namespace ulmar::tessark
