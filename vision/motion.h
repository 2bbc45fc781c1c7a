#pragma once
// Motion between consecutive frames: changed-pixel counts per pair and the clip's peak share.

#include <cstdint>

#include "frame/frame.h"

namespace ulmar {

// Pixels whose grey-level difference between f (earlier) and next (later) exceeds threshold.
// Library-internal; the nodes use CountChangedPixels.
Result<std::int64_t> compareTo(const Frame& f, const Frame& next, std::uint8_t threshold);

// Replaces c.Comparisons with one entry per consecutive frame pair that could be measured.
// Every pair is tried; failed pairs are logged and joined into the error, in pair order.
Result<> CountChangedPixels(Clip& c, std::uint8_t threshold);

// Highest whole percentage of changed pixels over c.Comparisons; 0 without any.
std::int64_t GetHighestMotion(const Clip& c);

}  // namespace ulmar
