#pragma once
// Clip buffers run to tens of megabytes. glibc maps and unmaps each such buffer afresh, and on
// virtual machines faulting the fresh pages in costs more than the work done on them; kept in
// the heap instead, the next clip reuses pages that are already there.

#include <malloc.h>

namespace ulmar {

inline void keepLargeBuffersWarm() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace ulmar
