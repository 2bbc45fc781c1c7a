/*
 * Checks a decoded clip against the receipt limits before a node acts on it. Checks run in a fixed
 * order and the first failure is returned, wrapped in ErrMalformedClip so callers can tell it
 * apart from I/O errors.
 */
#include "frame/validate.h"

namespace ulmar {
namespace {

template <typename... Args>
Error malformed(fmt::format_string<Args...> f, Args&&... args) {
  return wrapf(ErrMalformedClip, "{}: {}", ErrMalformedClip.message(), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

Result<> Validate(const Clip& clp) {
  // A clip without frames passes with no check at all, even when its guid or timestamp lists are
  // non-empty.
  if (clp.PixelMats.empty()) return {};

  if (auto lens = clp.CheckLenCorrelations(); !lens) return fail(malformed("{}", lens.error().message()));

  const std::uint64_t frames = clp.PixelMats.size();
  if (frames > MaxClipFrames) return fail(malformed("{} frames exceeds the limit of {}", frames, MaxClipFrames));

  if (clp.Width == 0 || clp.Height == 0 || clp.Height > MaxClipDim || clp.Width > MaxClipDim)
    return fail(malformed("implausible frame dimensions {}x{}", clp.Width, clp.Height));

  if (clp.Channels < 1 || clp.Channels > 4) return fail(malformed("implausible channel count {}", clp.Channels));

  if (!isCV8U(clp.Types))
    return fail(malformed("unsupported MatType depth {} (only 8-bit unsigned is accepted)", clp.Types & 7));

  if (const std::int64_t declared = matTypeChannels(clp.Types); declared != clp.Channels)
    return fail(malformed("MatType declares {} channels but Clip.Channels is {}", declared, clp.Channels));

  // Unsigned on purpose: a negative count is as implausible as a huge one.
  if (static_cast<std::uint64_t>(clp.PBKDF2Iter) > static_cast<std::uint64_t>(MaxPBKDF2Iter))
    return fail(malformed("implausible PBKDF2 iteration count {}", clp.PBKDF2Iter));

  // For 1920x1080 with 3 channels, expected is 6220800; each frame must be that size, or that size
  // plus one of the two encryption overheads.
  const std::uint64_t expected = clp.Width * clp.Height * static_cast<std::uint64_t>(clp.Channels);
  const std::uint64_t clipLevel = expected + clipEncryptedOverhead;
  const std::uint64_t perFrame = expected + encryptedOverhead;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < clp.PixelMats.size(); ++i) {
    const std::uint64_t n = clp.PixelMats[i].size();
    // Empty frames are allowed and add nothing to the total.
    if (n == 0) continue;
    if (n != expected && n != clipLevel && n != perFrame)
      return fail(malformed("frame {} is {} bytes, want {} (or {} clip-level / {} per-frame encrypted)", i, n,
                            expected, clipLevel, perFrame));
    total += n;
  }
  // The total counts the bytes as stored, including any encryption overhead.
  if (total > MaxClipBytes)
    return fail(malformed("clip pixel data totals {} bytes, exceeds limit of {}", total, MaxClipBytes));
  return {};
}

}  // namespace ulmar
