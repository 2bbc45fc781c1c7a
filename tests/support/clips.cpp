/*
 * Builds test clips of a given shape: pattern, flat or moving-bar frames, each with a 16-byte id
 * and a time stamp.
 */
#include "tests/support/clips.h"

#include <utility>
#include <vector>

namespace ulmar::testing {
namespace {

Clip emptyOf(const ClipShape& shape, std::string source) {
  Clip c;
  c.Width = shape.width;
  c.Height = shape.height;
  c.Channels = shape.channels;
  // This is the number OpenCV uses for 8-bit pixels with that many channels (CV_8UC(n)); 3
  // channels give 2 << 3 = 16.
  c.Types = (shape.channels - 1) << 3;
  c.SourceData = std::move(source);
  return c;
}

std::size_t frameBytes(const ClipShape& shape) {
  // The product is taken in 64 bits, so 640 × 480 × 3 gives 921600 bytes.
  return shape.width * shape.height * static_cast<std::uint64_t>(shape.channels);
}

}  // namespace

Bytes patternFrame(std::size_t bytes, int f) {
  std::vector<std::uint8_t> px(bytes);
  // The sum wraps modulo 256 in the cast; frame 2, byte 3 is 21 + 26 = 47.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(f) * 13);
  return Bytes(std::move(px));
}

Clip patternClip(const ClipShape& shape, std::string source) {
  Clip c = emptyOf(shape, std::move(source));
  for (int f = 0; f < shape.frames; ++f) {
    c.PixelMats.push_back(patternFrame(frameBytes(shape), f));
    std::string id(16, '\0');
    for (int i = 0; i < 16; ++i) id[i] = static_cast<char>(f * 16 + i);
    c.Guids.push_back(Bytes::copyOf(id));
    // Nanoseconds from 1700000000 s, so frame 3 is 600 ms later than frame 0.
    c.Timestamps.push_back(1700000000000000000ull + static_cast<std::uint64_t>(f) * 200000000ull);
  }
  return c;
}

Clip flatClip(const ClipShape& shape, std::string source, std::uint8_t step) {
  Clip c = emptyOf(shape, std::move(source));
  for (int f = 0; f < shape.frames; ++f) {
    c.PixelMats.push_back(Bytes(std::vector<std::uint8_t>(frameBytes(shape), static_cast<std::uint8_t>(f * step))));
    c.Guids.push_back(Bytes(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(f))));
    c.Timestamps.push_back(static_cast<std::uint64_t>(f));
  }
  return c;
}

Clip movingBarClip(const ClipShape& shape, std::string source, std::uint32_t seed) {
  Clip c = emptyOf(shape, std::move(source));
  const auto ch = static_cast<std::size_t>(shape.channels);
  std::vector<std::uint8_t> base(frameBytes(shape));
  for (auto& b : base) {
    // A linear congruential step that wraps modulo 2^32, of which the top 8 bits become the byte;
    // the same seed always gives the same noise.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  for (int f = 0; f < shape.frames; ++f) {
    std::vector<std::uint8_t> px = base;
    // The bar covers columns 8f up to 8f + 40, cut at the width, so frame 2 covers columns 16 to
    // 55.
    const std::size_t from = static_cast<std::size_t>(f) * 8;
    for (std::size_t y = 0; y < shape.height; ++y)
      for (std::size_t x = from; x < from + 40 && x < shape.width; ++x)
        for (std::size_t k = 0; k < ch; ++k) px[(y * shape.width + x) * ch + k] = 255;
    c.PixelMats.push_back(Bytes(std::move(px)));
    c.Guids.push_back(Bytes(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(f))));
    c.Timestamps.push_back(static_cast<std::uint64_t>(f));
  }
  return c;
}

}  // namespace ulmar::testing
