#pragma once
// What the motion node does with each received clip: decrypt, measure, drop or re-encrypt
// and forward. Every outcome writes exactly one log line.

#include <cstdint>
#include <string>

#include "frame/frame.h"

namespace ulmar::drumet {

// Attempts of each forward to the classifier node.
inline constexpr int forwardAttempts = 6;

// The most a clip of an n-byte payload costs this node while it holds it: the payload, the
// encoding that each send attempt makes of it (measured: 2.2 n in all for ten 1920x1080
// frames) and, with a passphrase, the sealed copy (3.1 n); and the motion step's scratch of
// 5/3 of a frame, which is 5/6 n for a clip of two frames.
std::uint64_t clipCost(std::uint64_t n, bool passphrase);

void processClip(Clip clp, const std::string& sabrelAddr, std::uint8_t threshold,
                 const std::string& passphrase);

}  // namespace ulmar::drumet
