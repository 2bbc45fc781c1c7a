#pragma once
// What a viewer stream sends, apart from any HTTP library: the response head, each
// part's head, and the picture chosen on a tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/bytes.h"
#include "pellam/state.h"

namespace ulmar::pellam {

// Status line and the three stream headers, through the empty line.
inline constexpr std::string_view streamResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Connection: close\r\n"
    "\r\n";

inline constexpr std::string_view partTail = "\r\n";

// "--frame", the part's content type and length, and the empty line.
std::string partHead(std::size_t jpegSize);

// The whole part that carries jpeg, head and tail included, in one buffer: written as one
// piece, it costs a viewer one TLS record and one write instead of three.
Bytes streamPart(std::span<const std::uint8_t> jpeg);

// The cached frame of key while it is fresh at now, else none.
CachedFramePtr freshFrame(const Node& node, const std::string& key,
                          std::chrono::steady_clock::time_point now);

// Converts and encodes f on this thread, for its picture's settle; never throws.
FramePicture::Outcome makePicture(const CachedFrame& f);

// The outcome a tick sends for a frame whose picture is made, or null (offline) after the
// failure's line with key.
const FramePicture::Outcome* shownOutcome(const std::string& key, const CachedFrame& f);

// What a tick sends for a frame whose picture is made: its JPEG, or offlineJPEG after the
// failure's line with key.
Bytes sentPicture(const Node& node, const std::string& key, const CachedFrame& f);

// The whole choice of a tick on this thread: the fresh frame's picture (made here when no one
// has made it yet, else waited for), else offlineJPEG, which may be empty.
Bytes pictureForTick(const Node& node, const std::string& key,
                     std::chrono::steady_clock::time_point now);

// How many cached frames have had their picture made in this process; read by tests.
std::uint64_t picturesMade();

}  // namespace ulmar::pellam
