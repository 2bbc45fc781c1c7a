#pragma once
// The record encoder: a Clip as the self-describing binary record encoding carries it, the
// eleven type definitions of Clip first, then value messages.

#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame.h"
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

// The same bytes as parts to write in order, without copying the clip's long byte strings:
// the pixels are spans of the clip's own bytes, the rest lies in a small buffer held here.
// The parts are valid while this object lives (moves included) and the clip lives unchanged.
class GatheredClip {
 public:
  GatheredClip() = default;
  GatheredClip(GatheredClip&&) noexcept = default;
  GatheredClip& operator=(GatheredClip&&) noexcept = default;
  GatheredClip(const GatheredClip&) = delete;
  GatheredClip& operator=(const GatheredClip&) = delete;

  std::span<const std::span<const std::uint8_t>> parts() const { return parts_; }
  // The parts' byte count in all.
  std::uint64_t size() const { return size_; }

 private:
  friend Result<GatheredClip> encodeClipGathered(const Clip& c);
  std::vector<std::uint8_t> side_;
  std::vector<std::span<const std::uint8_t>> parts_;
  std::uint64_t size_ = 0;
};
Result<GatheredClip> encodeClipGathered(const Clip& c);

}  // namespace ulmar
