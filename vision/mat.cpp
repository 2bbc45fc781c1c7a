#include "vision/mat.h"

#include <cstdint>

namespace ulmar {

Result<cv::Mat> ToMat(const Frame& f) {
  std::uint64_t want = 0;
  // Sizes that overflow 64 bits or OpenCV's int rows and columns are as implausible as zero.
  if (f.Width == 0 || f.Height == 0 || f.Channels < 1 || f.Channels > 4 || f.Width > INT32_MAX ||
      f.Height > INT32_MAX || __builtin_mul_overflow(f.Width, f.Height, &want) ||
      __builtin_mul_overflow(want, static_cast<std::uint64_t>(f.Channels), &want))
    return fail(errorf("frame: implausible dimensions {}x{} ({} channels)", f.Width, f.Height, f.Channels));
  if (f.PixelBytes.size() != want)
    return fail(errorf("frame: {} pixel bytes, want {} for {}x{} x{}", f.PixelBytes.size(), want, f.Width,
                       f.Height, f.Channels));
  try {
    // cv::Mat wants a non-const pointer; the bytes are never written through it.
    return cv::Mat(static_cast<int>(f.Height), static_cast<int>(f.Width), static_cast<int>(f.ImageType),
                   const_cast<std::uint8_t*>(f.PixelBytes.data()));
  } catch (const cv::Exception& e) {
    return fail(Error(e.what()));
  }
}

namespace detail {

Result<cv::Mat> fittedMat(const Frame& f) {
  auto m = ToMat(f);
  if (!m) return m;
  // A type code that disagrees with Channels would let OpenCV read past the frame's bytes.
  if (m->total() * m->elemSize() != f.PixelBytes.size())
    return fail(errorf("frame: matrix type {} does not fit {} pixel bytes for {}x{}", f.ImageType,
                       f.PixelBytes.size(), f.Width, f.Height));
  return m;
}

}  // namespace detail

}  // namespace ulmar
