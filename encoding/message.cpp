/*
 * Frames outgoing messages and, for incoming ones, reads the byte count and gathers the body into
 * a buffer that grows as bytes arrive. A count at or above maxRecordMessage is refused before any
 * room is made.
 */
#include "encoding/message.h"

#include <algorithm>
#include <new>

#include "encoding/scalar.h"

namespace ulmar::encoding {
namespace {

Result<> checkSize(std::uint64_t size) {
  if (size >= maxRecordMessage) return fail(malformed(fmt::format("message of {} bytes is too large", size)));
  return {};
}

}  // namespace

Result<std::optional<MessageHead>> messageHead(std::span<const std::uint8_t> bytes) {
  const UintRead u = readUint(bytes);
  if (u.status == UintRead::Invalid) return fail(malformed(fmt::format("message byte count announces {} bytes", u.size)));
  // Short means more bytes are needed to finish the count; it is not an error.
  if (u.status == UintRead::Short) return std::nullopt;
  if (auto r = checkSize(u.value); !r) return fail(r.error());
  return MessageHead{u.size, u.value};
}

std::vector<std::uint8_t> framedMessage(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> msg;
  putUint(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> body;
  putInt(body, typeId);
  body.insert(body.end(), value.begin(), value.end());
  return framedMessage(body);
}

Result<std::span<std::uint8_t>> GrowingMessage::room(std::size_t atLeast) {
  // Grows only when all room is filled and bytes are still due. For a 200000-byte message: 65536
  // (or atLeast if more), then 131072, then 200000.
  if (got_ == buf_.size() && got_ < size_) {
    const std::uint64_t want = buf_.data() ? std::uint64_t{buf_.size()} * 2 : std::max<std::uint64_t>(atLeast, 64 * 1024);
    try {
      buf_.resize(static_cast<std::size_t>(std::min(size_, want)));
    } catch (const std::bad_alloc&) {
      return fail(errorf("record decoding: no memory for a message of {} bytes", size_));
    }
  }
  return std::span(buf_.data() + got_, buf_.size() - got_);
}

// got_ resets; the buffer leaves with the Bytes.
Bytes GrowingMessage::take() {
  got_ = 0;
  return Bytes(std::move(buf_));
}

}  // namespace ulmar::encoding
