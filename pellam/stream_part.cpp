/*
 * Builds multipart parts: a head with the "frame" boundary, the JPEG content type and exact
 * length, then the JPEG and a CRLF tail, copied into one contiguous buffer.
 */
#include "pellam/stream_part.h"

#include <vector>

#include <fmt/format.h>

namespace ulmar::pellam {

std::string partHead(std::size_t jpegSize) {
  return fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpegSize);
}

Bytes streamPart(std::span<const std::uint8_t> jpeg) {
  const std::string head = partHead(jpeg.size());
  std::vector<std::uint8_t> part;
  part.reserve(head.size() + jpeg.size() + partTail.size());
  part.insert(part.end(), head.begin(), head.end());
  part.insert(part.end(), jpeg.begin(), jpeg.end());
  part.insert(part.end(), partTail.begin(), partTail.end());
  return Bytes(std::move(part));
}

}  // namespace ulmar::pellam
