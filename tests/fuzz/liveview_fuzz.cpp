// Feeds arbitrary text to the live-view node's configuration reader. An accepted file has
// its defaults in place and yields a camera key per camera; a refused one says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellam/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ulmar::pellam;
  auto config = parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    if (config.error().message().rfind("parse config: ", 0) != 0) std::abort();
    return 0;
  }
  const auto& b = config->Backend;
  if (b.ListenTCP.empty() || b.ListenHTTPS.empty() || b.CacheTTL.empty()) std::abort();
  (void)parseCacheTTL(b.CacheTTL);
  for (const auto& camera : config->Cameras)
    if (cameraKey(camera).find("--") == std::string::npos) std::abort();
  return 0;
}
