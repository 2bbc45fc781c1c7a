#include "pellam/parts.h"

#include <fmt/format.h>

#include "pellam/picture.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar::pellam {

std::string partHead(std::size_t jpegSize) {
  return fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpegSize);
}

Bytes pictureForTick(const Node& node, const std::string& key,
                     std::chrono::steady_clock::time_point now) {
  const CachedFramePtr f = node.cache.lookup(key);
  if (!f || !isFresh(*f, now, node.cacheTTL)) return node.offlineJPEG;
  auto img = frameToImage(*f);
  if (!img) {
    log::printf("frameToImage error ({}): {}", escapeControls(key), img.error());
    return node.offlineJPEG;
  }
  auto jpeg = encodeJPEG(*img);
  if (!jpeg) {
    log::printf("encodeJPEG error ({}): {}", escapeControls(key), jpeg.error());
    return node.offlineJPEG;
  }
  return Bytes(std::move(*jpeg));
}

}  // namespace ulmar::pellam
