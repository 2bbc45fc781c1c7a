#pragma once
// What the motion node does with each received clip: decrypt, measure, drop or re-encrypt
// and forward. Every outcome writes exactly one log line.

#include <cstdint>
#include <string>

#include "frame/frame.h"

namespace ulmar::drumet {

// Attempts of each forward to the classifier node.
inline constexpr int forwardAttempts = 6;

// The most a clip of an n-byte payload costs this node while it holds it: charged as 3 n (4 n
// with a passphrase, for the sealed copy), which covers the payload, the motion step's scratch
// of 5/3 of a frame (5/6 n for a clip of two frames) and the allocator's rounding with room to
// spare, as a send writes from the clip's own bytes (measured: a group peak of 1.35 n for one
// clip of ten 1920x1080 frames).
std::uint64_t clipCost(std::uint64_t n, bool passphrase);

void processClip(Clip clp, const std::string& sabrelAddr, std::uint8_t threshold,
                 const std::string& passphrase);

}  // namespace ulmar::drumet
