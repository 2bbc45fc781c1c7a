#pragma once
// Clips as the tests and benchmarks build them: a camera's size by default, frames that
// differ from each other, an id and a time stamp for every frame.

#include <cstdint>
#include <string>

#include "frame/frame.h"

namespace ulmar::testing {

struct ClipShape {
  std::uint64_t width = 640;
  std::uint64_t height = 480;
  std::int64_t channels = 3;
  int frames = 50;
};

// Frame f of a clip: byte i is i * 7 + f * 13, so that no two neighbouring bytes or frames
// are alike.
Bytes patternFrame(std::size_t bytes, int f);

// A clip of shape with pattern frames; frame f has the 16-byte id f*16, f*16+1, ... and a
// time stamp 200 ms after the one before, from 1700000000 s. Types is 8-bit with the
// shape's channels.
Clip patternClip(const ClipShape& shape = {}, std::string source = "camera-7");

// A clip whose frame f is the byte f * step throughout, its id sixteen bytes f and its time
// stamp f: small clips whose frames are told apart at a glance.
Clip flatClip(const ClipShape& shape, std::string source, std::uint8_t step = 1);

// A bright bar 40 pixels wide moving 8 pixels a frame to the right over the same noise (drawn
// from seed): every pair of frames differs in more than one per cent of its pixels, as a
// scene with motion does. Ids and time stamps as flatClip's.
Clip movingBarClip(const ClipShape& shape, std::string source, std::uint32_t seed);

}  // namespace ulmar::testing
