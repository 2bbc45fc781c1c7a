#pragma once
// How many pictures of cached frames this process has made: read by tests, which check that
// every viewer and tick of a frame share one.

#include <cstdint>

namespace ulmar::pellam {

void notePictureMade() noexcept;
std::uint64_t picturesMade() noexcept;

}  // namespace ulmar::pellam
