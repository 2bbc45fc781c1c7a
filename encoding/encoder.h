#pragma once
// The record encoder: a Clip as the self-describing binary record encoding carries it, the
// eleven type definitions of Clip first, then value messages.

#include <cstdint>
#include <vector>

#include "frame/frame.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

// One per stream and output: the first encode sends the eleven type definitions of Clip,
// every encode then sends one value message. Each message goes to the output in one write.
class RecordEncoder {
 public:
  explicit RecordEncoder(Writer& out) : out_(out) {}
  // An output error is returned as it is; the output is then unusable.
  Result<> encode(const Clip& c);

 private:
  Writer& out_;
  bool sentTypes_ = false;
};

// A fresh encoder's bytes for one clip: all eleven definitions, then the value.
Result<std::vector<std::uint8_t>> encodeClip(const Clip& c);
// The same bytes appended to out (the pixels are copied once, straight into out).
Result<> appendEncodedClip(std::vector<std::uint8_t>& out, const Clip& c);
// The same bytes in a buffer of their exact size, with no zeroing before the copy.
Result<LargeBuffer> encodeClipBuffer(const Clip& c);

}  // namespace ulmar
