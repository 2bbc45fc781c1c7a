#pragma once
// What a stream's tick shows of a frame whose picture is made, and the line that a frame
// which cannot be shown costs on every tick of every viewer.

#include <string>

#include "pellam/cache.h"

namespace ulmar::pellam {

// The made outcome that a tick sends for f, or null (the offline picture instead) after the
// failure's line with key. f's picture must be made.
const FramePicture::Outcome* shownOutcome(const std::string& key, const CachedFrame& f);

}  // namespace ulmar::pellam
