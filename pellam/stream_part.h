#pragma once
// The bytes of a viewer stream, apart from any HTTP library: the response head, and each
// part with its head and tail.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/bytes.h"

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

}  // namespace ulmar::pellam
