// Linked into every program (CMake: ulmar_on_jemalloc): the program's allocator is jemalloc,
// set up here so that nothing needs to be set in the environment.

#include <jemalloc/jemalloc.h>

// Freed pages stay for reuse while work flows and go back to the system within a few seconds
// once it stops. They go straight back (no muzzy stage): pages only marked as free would still
// count as resident until the kernel runs short. One background thread purges for every arena.
const char* malloc_conf = "dirty_decay_ms:3000,muzzy_decay_ms:0,max_background_threads:1";

namespace {

void dropMessage(void*, const char*) {}

// Starts the background thread, which purges on its own clock, also while the program is idle.
// Started here, before main, no thread of the program exists yet. Where it cannot start (a
// thread limit leaves no room for it), the program runs without it: freed pages then go back
// as allocations go on, as they do by default, and jemalloc's complaint stays off standard
// error.
struct BackgroundPurge {
  BackgroundPurge() {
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

const BackgroundPurge backgroundPurge;

}  // namespace
