#pragma once
// A camera-like picture for the live-view benchmarks: smooth gradients with sensor noise,
// blue-green-red (or grey), so that its JPEG is the size a real camera's would be.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace ulmar::bench {

inline std::vector<std::uint8_t> cameraFrame(int w, int h, int channels = 3) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const int base = (x * (c + 1) * 255 / w + y * 255 / h) / 2;
        px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
            static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
      }
  return px;
}

}  // namespace ulmar::bench
