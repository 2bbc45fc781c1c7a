#pragma once
// The wire clip (a 4-byte big-endian length and one record-encoded Clip) and the sending
// side of a clip connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "frame/frame.h"
#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

inline constexpr std::size_t wireHeaderSize = 4;
inline constexpr std::uint64_t MaxClipWireSize = 83886080;
inline constexpr std::chrono::seconds ClipWriteTimeout{30};
inline constexpr std::chrono::seconds sendDialTimeout{10};
inline constexpr std::chrono::milliseconds firstRetryDelay{100};
inline constexpr std::chrono::milliseconds maxRetryDelay{500};

// Writes one wire clip; the count includes the prefix. Nothing is written when the encoding
// fails or exceeds MaxClipWireSize.
Result<std::size_t> writeWireClip(Writer& w, const Clip& clp);
// Reads one wire clip; the length limit is checked before the payload is read.
Result<Clip> DecodeWireClip(Reader& r);
// Told the payload's length once the prefix has passed the limit, before room is made for the
// payload or any of it is read; an error ends the read with it.
using WireAdmit = std::function<Result<>(std::uint32_t n)>;
Result<Clip> DecodeWireClip(Reader& r, const WireAdmit& admit);

// Whether s is "host:port" with a non-empty host and a decimal port 1..65535.
bool isValidHostPort(std::string_view s);

// One clip connection to target: token line, wire clip, close.
Result<> Send(const Clip& clp, std::string_view target);
// Send up to attempts times (at least once), pausing 100 ms doubling to 500 ms between tries.
Result<> SendClipRetry(const Clip& clp, std::string_view target, int attempts);

}  // namespace ulmar
