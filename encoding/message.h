#pragma once
// The framing of the record encoding: every message is its byte count, then its body.

#include <cstdint>
#include <optional>
#include <span>

#include <vector>

#include "encoding/malformed.h"
#include "frame/bytes.h"
#include "platform/alloc.h"
#include "platform/error.h"

namespace ulmar {

// Neither side handles a message of this many bytes or more.
inline constexpr std::uint64_t maxRecordMessage = std::uint64_t{1} << 33;

namespace encoding {

// The byte count in front of a message: how many bytes it takes and the message's size.
struct MessageHead {
  std::size_t countBytes = 0;
  std::uint64_t size = 0;
};
// Reads the byte count at the start of bytes; nothing while bytes are too few to hold it. A
// count that no message may have fails as decode() fails on it.
Result<std::optional<MessageHead>> messageHead(std::span<const std::uint8_t> bytes);

// A whole message around body: its byte count first.
std::vector<std::uint8_t> framedMessage(const std::vector<std::uint8_t>& body);
// A whole value message around an encoded value (type id and value), for streams made by hand.
std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value);

// The body of one message, read as its bytes arrive. The size a message announces is only a
// claim, so its buffer starts small and doubles up to that size as bytes come in.
class GrowingMessage {
 public:
  explicit GrowingMessage(std::uint64_t size) : size_(size) {}

  // Room for the next bytes, one or more while the message lacks any, never past its size;
  // the first call makes room for atLeast of them at least. Fails when no memory is left.
  Result<std::span<std::uint8_t>> room(std::size_t atLeast = 1);
  // n bytes were written into room().
  void commit(std::size_t n) { got_ += n; }

  std::uint64_t size() const { return size_; }
  std::span<const std::uint8_t> received() const { return {buf_.data(), got_}; }
  bool complete() const { return got_ == size_; }
  // The whole message, once complete; the buffer goes with it.
  Bytes take();

 private:
  LargeBuffer buf_;  // its size is the room made so far
  std::size_t got_ = 0;
  std::uint64_t size_;
};

}  // namespace encoding
}  // namespace ulmar
