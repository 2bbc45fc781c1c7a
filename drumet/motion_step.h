#pragma once
// What the motion node does with each received clip: decrypt, measure, drop or re-encrypt
// and forward. Every outcome writes exactly one log line.

#include <cstdint>
#include <string>

#include "frame/frame.h"

namespace ulmar::drumet {

// Attempts of each forward to the classifier node.
inline constexpr int forwardAttempts = 6;

void processClip(Clip clp, const std::string& sabrelAddr, std::uint8_t threshold,
                 const std::string& passphrase);

}  // namespace ulmar::drumet
