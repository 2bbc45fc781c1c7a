#pragma once
// Receipt limits: what a peer's clip may make a node do.

#include <cstdint>

#include "frame/encrypt.h"
#include "frame/frame.h"
#include "platform/error.h"

namespace ulmar {

inline constexpr std::uint64_t MaxClipFrames = 6000;
inline constexpr std::uint64_t MaxClipDim = 8192;
inline constexpr std::uint64_t MaxClipBytes = 67108864;
// MaxPBKDF2Iter and the two encryption overheads come from frame/encrypt.h.

// Every error of Validate wraps it.
inline const Error ErrMalformedClip{"malformed clip"};

// Ok for a clip within the limits (always for one without frames); reads only.
Result<> Validate(const Clip& clp);

}  // namespace ulmar
