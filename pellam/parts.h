#pragma once
// What a viewer stream sends, apart from any HTTP library: the response head, each
// part's head, and the picture chosen on a tick.

#include <chrono>
#include <cstddef>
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

// The fresh cached frame of key, converted and encoded; else offlineJPEG (which may be
// empty). Conversion and encoding errors are logged with the key.
Bytes pictureForTick(const Node& node, const std::string& key,
                     std::chrono::steady_clock::time_point now);

}  // namespace ulmar::pellam
