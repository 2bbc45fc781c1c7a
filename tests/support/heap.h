#pragma once
// The bytes that the program's allocator (jemalloc, as in every program) has handed out and not
// had back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jemalloc/jemalloc.h>

namespace ulmar::testing {

inline std::size_t heapInUse() {
  // The statistics are a snapshot taken at each new epoch.
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  std::size_t allocated = 0;
  std::size_t size = sizeof allocated;
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0 || mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) {
    std::fputs("heapInUse: the allocator's statistics cannot be read: is the program on jemalloc?\n", stderr);
    std::abort();
  }
  return allocated;
}

}  // namespace ulmar::testing
