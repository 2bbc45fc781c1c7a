#pragma once
// Cached frames to pictures, pictures to JPEG, and the offline picture.

#include <cstdint>
#include <vector>

#include "frame/bytes.h"
#include "pellam/cache.h"
#include "platform/alloc.h"
#include "platform/error.h"

namespace ulmar::pellam {

inline constexpr int jpegQuality = 60;
inline constexpr int offlineWidth = 320;
inline constexpr int offlineHeight = 240;

struct Picture {
  enum Kind { Grey, RGBA };
  Kind kind = Grey;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Grey: one byte a pixel; RGBA: red, green, blue, alpha. Rows top to bottom.
  std::vector<std::uint8_t> pix;
};

// Grey for one channel, RGBA from blue-green-red for three; copies the pixels.
Result<Picture> frameToImage(const CachedFrame& f);
// Baseline JPEG at jpegQuality: one component for grey, colour for RGBA (alpha dropped).
Result<std::vector<std::uint8_t>> encodeJPEG(const Picture& img);
// The opaque dark-grey (32, 32, 32) picture, encoded; logs the outcome. Empty on failure.
Bytes generateOfflineJPEG(int width, int height);

}  // namespace ulmar::pellam
