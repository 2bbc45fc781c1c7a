// Feeds arbitrary text to the launcher's pipeline file reader and renders the command line
// of every node it accepts. Whatever is accepted must render to arguments that reach the
// node unchanged: each begins with "--" and none holds a NUL byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessark/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = ulmar::tessark::parseConfig(text);
  if (!config) {
    if (config.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& node : config->Nodes) {
    if (node.Name.find('\0') != std::string::npos || node.Binary.find('\0') != std::string::npos) std::abort();
    const std::string dir = ulmar::tessark::joinPath("/srv/pipe", node.Binary);
    if (dir.empty() || dir[0] != '/') std::abort();
    for (const auto& arg : ulmar::tessark::buildArgs(node.Flags))
      if (arg.rfind("--", 0) != 0 || arg.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
