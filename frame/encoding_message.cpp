/*
 * Reads the byte count that opens each message and collects the message body as its bytes arrive.
 * messageHead returns the head's length and the body size, returns nothing when more bytes are
 * needed, or fails on a malformed count. GrowingMessage::room hands out the unfilled tail of its
 * buffer, growing it toward the announced size, and take passes the buffer on and resets the fill
 * count.
 */
#include "frame/encoding_message.h"

#include <algorithm>
#include <new>

#include "frame/encoding_state.h"

namespace ulmar::recordwire {
namespace {

Result<> checkSize(std::uint64_t size) {
  if (size >= maxRecordMessage) return fail(malformed(fmt::format("message of {} bytes is too large", size)));
  return {};
}

}  // namespace

// Example: a first byte 0xfe announces k = 2 size bytes, so 0xfe 0x01 0x00 gives a head of 3 bytes
// and a size of 256; with fewer than 3 bytes present it returns nullopt.
Result<std::optional<MessageHead>> messageHead(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t b = bytes[0];
  if (b <= 0x7f) return MessageHead{1, b};
  const unsigned k = 256u - b;
  if (k > 8) return fail(malformed(fmt::format("message byte count announces {} bytes", k)));
  if (bytes.size() < 1 + k) return std::nullopt;
  std::uint64_t size = 0;
  for (unsigned i = 0; i < k; ++i) size = (size << 8) | bytes[1 + i];
  if (auto r = checkSize(size); !r) return fail(r.error());
  return MessageHead{1 + k, size};
}

Result<std::span<std::uint8_t>> GrowingMessage::room(std::size_t atLeast) {
  if (got_ == buf_.size() && got_ < size_) {
    // The first growth takes atLeast but at least 64 KiB, and later ones double; each is capped at
    // the announced size, so memory grows only as bytes actually arrive.
    const std::uint64_t want = buf_.data() ? std::uint64_t{buf_.size()} * 2 : std::max<std::uint64_t>(atLeast, 64 * 1024);
    try {
      buf_.resize(static_cast<std::size_t>(std::min(size_, want)));
    } catch (const std::bad_alloc&) {
      return fail(errorf("record decoding: no memory for a message of {} bytes", size_));
    }
  }
  return std::span(buf_.data() + got_, buf_.size() - got_);
}

Bytes GrowingMessage::take() {
  got_ = 0;
  return Bytes(std::move(buf_));
}

}  // namespace ulmar::recordwire
