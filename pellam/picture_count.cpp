/*
 * Counts pictures made across the process with a relaxed atomic, so any thread may bump or read
 * it.
 */
#include "pellam/picture_count.h"

#include <atomic>

namespace ulmar::pellam {

namespace {
std::atomic<std::uint64_t> made{0};
}  // namespace

void notePictureMade() noexcept { made.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t picturesMade() noexcept { return made.load(std::memory_order_relaxed); }

}  // namespace ulmar::pellam
