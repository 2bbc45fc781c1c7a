/*
 * Turns cached frame pixels into a Picture, encodes a Picture as JPEG with libjpeg-turbo, and
 * builds the uniform offline picture. frameToImage copies one-channel frames as grey and converts
 * three-channel blue-green-red frames to RGBA with opaque alpha. encodeJPEG checks sizes, then
 * encodes into a worst-case buffer with a per-thread compressor. generateOfflineJPEG fills a
 * picture and passes it through encodeJPEG. Every failure comes back as a Result error, except the
 * offline picture, which logs and returns empty bytes.
 */
#include "pellam/picture.h"

#include <climits>
#include <cstring>
#include <new>

#include <turbojpeg.h>

#include "platform/log.h"

namespace ulmar::pellam {

namespace {

// Width and height of a picture as signed counts; the product of the counts must also fit.
Result<std::int64_t> pixelCount(std::int64_t w, std::int64_t h, std::int64_t bytesPerPixel) {
  std::int64_t n = 0;
  // Checks both products for overflow, so callers can trust the result as a byte count; e.g.
  // 1920x1080 at 3 bytes gives 6220800.
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, bytesPerPixel, &n))
    return fail(errorf("picture {}x{} is too large", w, h));
  return n;
}

// One compressor per thread: making one costs more than a small encode.
struct Compressor {
  tjhandle h = tjInitCompress();
  ~Compressor() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

Result<Picture> frameToImage(const CachedFrame& f) {
  const auto w = static_cast<std::int64_t>(f.Width);
  const auto h = static_cast<std::int64_t>(f.Height);
  // Rejecting non-positive sizes here keeps every later product positive.
  if (w < 1 || h < 1) return fail(errorf("invalid dimensions {}x{}", w, h));
  const auto have = static_cast<std::int64_t>(f.PixelBytes.size());
  const std::uint8_t* src = f.PixelBytes.data();
  if (f.Channels == 1) {
    auto need = pixelCount(w, h, 1);
    if (!need) return fail(need.error());
    // Extra bytes past need are ignored: only the first need bytes are copied, so rows are taken
    // as packed, top to bottom.
    if (have < *need) return fail(errorf("short buffer: have {} want {}", have, *need));
    Picture p;
    p.kind = Picture::Grey;
    p.width = w;
    p.height = h;
    p.pix.assign(src, src + *need);
    return p;
  }
  if (f.Channels == 3) {
    auto need = pixelCount(w, h, 3);
    if (!need) return fail(need.error());
    if (have < *need) return fail(errorf("short buffer: have {} want {}", have, *need));
    // Fits: the RGBA buffer is a third larger than bytes that already exist.
    auto rgbaSize = pixelCount(w, h, 4);
    if (!rgbaSize) return fail(rgbaSize.error());
    Picture p;
    p.kind = Picture::RGBA;
    p.width = w;
    p.height = h;
    p.pix.resize(static_cast<std::size_t>(*rgbaSize));
    std::uint8_t* dst = p.pix.data();
    // need is w*h*3, so this is the pixel count; e.g. 2x2 gives need 12, 4 pixels and a 16-byte
    // RGBA buffer.
    const std::size_t pixels = static_cast<std::size_t>(*need / 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Source pixels are stored blue, green, red: the order is reversed, and alpha is set fully
      // opaque.
      dst[4 * i + 0] = src[3 * i + 2];
      dst[4 * i + 1] = src[3 * i + 1];
      dst[4 * i + 2] = src[3 * i + 0];
      dst[4 * i + 3] = 255;
    }
    return p;
  }
  // Only one and three channels are supported; a four-channel frame fails here too.
  return fail(errorf("unsupported channel count {}", f.Channels));
}

Result<std::vector<std::uint8_t>> encodeJPEG(const Picture& img) {
  // JPEG itself stops at 65535 on a side; the encoder takes int sizes.
  if (img.width < 1 || img.height < 1 || img.width > 65535 || img.height > 65535)
    return fail(errorf("jpeg: image is too large to encode: {}x{}", img.width, img.height));
  // Any kind other than Grey is read as 4 bytes a pixel.
  const int bpp = img.kind == Picture::Grey ? 1 : 4;
  const auto need = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * bpp;
  // A buffer shorter than width*height*bpp would be read past its end by the encoder.
  if (img.pix.size() < need) return fail(errorf("jpeg: picture holds {} bytes, want {}", img.pix.size(), need));
  thread_local Compressor comp;
  // A failed tjInitCompress leaves the handle null for the whole life of this thread, so every
  // later call on it fails here.
  if (!comp.h) return fail(Error(std::string("jpeg: ") + tjGetErrorStr()));
  // RGBX reads four bytes a pixel and skips the fourth, which drops alpha; colour is
  // chroma-subsampled 4:2:0.
  const int pf = img.kind == Picture::Grey ? TJPF_GRAY : TJPF_RGBX;
  const int samp = img.kind == Picture::Grey ? TJSAMP_GRAY : TJSAMP_420;
  // The encoder writes into room of the worst case made here and never reallocates it.
  const unsigned long room = tjBufSize(static_cast<int>(img.width), static_cast<int>(img.height), samp);
  // tjBufSize returns -1 for arguments it cannot size.
  if (room == static_cast<unsigned long>(-1)) return fail(Error(std::string("jpeg: ") + tjGetErrorStr2(comp.h)));
  LargeBuffer out;
  try {
    out = LargeBuffer(static_cast<std::size_t>(room));
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes an error instead of an exception.
    return fail(errorf("jpeg: no memory for {} bytes of output", room));
  }
  unsigned char* at = out.data();
  // In: the room given; out: the length of the JPEG written.
  unsigned long size = room;
  const int rc = tjCompress2(comp.h, img.pix.data(), static_cast<int>(img.width),
                             static_cast<int>(img.width) * bpp, static_cast<int>(img.height), pf,
                             &at, &size, samp, jpegQuality, TJFLAG_NOREALLOC);
  if (rc != 0) return fail(Error(std::string("jpeg: ") + tjGetErrorStr2(comp.h)));
  // Only the used bytes are copied out; the larger work buffer is freed on return.
  return std::vector<std::uint8_t>(at, at + size);
}

Bytes generateOfflineJPEG(int width, int height) {
  Picture p;
  p.kind = Picture::RGBA;
  p.width = width;
  p.height = height;
  // Non-positive sizes leave pix empty; encodeJPEG rejects them, so the result is a logged failure
  // and empty bytes.
  if (width > 0 && height > 0) {
    p.pix.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < p.pix.size(); i += 4) {
      p.pix[i + 0] = 32;
      p.pix[i + 1] = 32;
      p.pix[i + 2] = 32;
      p.pix[i + 3] = 255;
    }
  }
  auto jpeg = encodeJPEG(p);
  if (!jpeg) {
    log::printf("Failed to generate offline JPEG: {}", jpeg.error());
    return Bytes();
  }
  log::printf("Generated offline JPEG: {} bytes", jpeg->size());
  return Bytes(std::move(*jpeg));
}

}  // namespace ulmar::pellam
