// Linked into every program (CMake: ulmar_on_jemalloc): the program's allocator is jemalloc,
// set up here so that nothing needs to be set in the environment.

#include <cstddef>
#include <limits>

#include <jemalloc/jemalloc.h>

// Freed pages stay for reuse while work flows and go back to the system within a few seconds
// once it stops. They go straight back (no muzzy stage): pages only marked as free would still
// count as resident until the kernel runs short. One arena for every thread, large buffers
// included (no arena of their own, which would hand them back at once): a buffer is often made
// on one thread and freed on another, and memory freed by any thread serves the next request of
// any other, also under an address-space limit. One background thread purges it.
const char* malloc_conf = "dirty_decay_ms:3000,muzzy_decay_ms:0,narenas:1,oversize_threshold:0,max_background_threads:1";

namespace {

void dropMessage(void*, const char*) {}

// Starts the background thread, which purges on its own clock, also while the program is idle.
// Started here, before main, where no thread of the program exists yet. Where it cannot start (a
// thread limit leaves no room for it), the program runs without it: freed pages then go back
// as allocations go on, as they do by default, and jemalloc's complaint stays off standard
// error.
struct Setup {
  Setup() {
    // The first arena is made before the options are read and keeps the default size from
    // which a freed block is handed back at once (8 MiB): clip buffers would be faulted in
    // afresh for every clip.
    std::size_t never = std::numeric_limits<std::size_t>::max();
    (void)mallctl("arena.0.oversize_threshold", nullptr, nullptr, &never, sizeof never);
    const auto said = malloc_message;
    malloc_message = dropMessage;
    bool on = true;
    if (mallctl("background_thread", nullptr, nullptr, &on, sizeof on) != 0) {
      // It counts as on even when it did not start, and would leave purging to no one.
      bool off = false;
      (void)mallctl("background_thread", nullptr, nullptr, &off, sizeof off);
    }
    malloc_message = said;
  }
};

const Setup setup;

}  // namespace
