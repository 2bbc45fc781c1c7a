// Linked into every node, test peer, test and benchmark (CMake: ulmar_on_jemalloc), not into
// the launcher, which holds next to nothing: the program's allocator is jemalloc, set up here
// so that nothing needs to be set in the environment. What an operator sets in
// MALLOC_CONF (or names by /etc/malloc.conf) wins over every setting made here.

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <jemalloc/jemalloc.h>

// Freed pages stay for reuse while work flows and go back to the system once it stops. Measured
// with the motion node and 46 MB clips two a second (twenty cameras of 10 s clips): with 3 s of
// decay, and even with purging off, nearly every page of every clip was faulted in afresh
// (about 10000 faults and 0.45 s of CPU a clip, the relay of the same bytes 0.023 s), because
// freed clip-size extents are split for smaller requests or handed back between clips and the
// next clip gets new address space. Huge pages for the mappings make such address space cost
// one fault per 2 MiB (80-150 faults a clip); ten seconds of decay then keep the buffers between
// clips (about 30 faults, 2.8 x the relay) and still hand everything back within seconds of
// the end of a burst, before the classifier's and the live view's idle figures are taken.
// Pages go straight back (no muzzy stage): pages only marked as free would still count as
// resident until the kernel runs short. One arena for every thread, large buffers included (no
// arena of their own, which would hand them back at once): a buffer is often made on one thread
// and freed on another, and memory freed by any thread serves the next request of any other,
// also under an address-space limit. One background thread purges it.
const char* malloc_conf =
    "thp:always,dirty_decay_ms:10000,muzzy_decay_ms:0,narenas:1,oversize_threshold:0,max_background_threads:1";

namespace {

void dropMessage(void*, const char*) {}

// Whether the operator's configuration names the option key: the environment's MALLOC_CONF or
// the name that /etc/malloc.conf links to, read as jemalloc reads them (key:value pairs apart
// by commas).
bool operatorSets(std::string_view key) {
  const auto names = [key](std::string_view conf) {
    while (!conf.empty()) {
      const auto comma = conf.find(',');
      const std::string_view pair = conf.substr(0, comma);
      if (pair.substr(0, pair.find(':')) == key) return true;
      if (comma == std::string_view::npos) break;
      conf.remove_prefix(comma + 1);
    }
    return false;
  };
  if (const char* env = std::getenv("MALLOC_CONF"); env && names(env)) return true;
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/etc/malloc.conf", link, sizeof link);
  return n > 0 && names(std::string_view(link, static_cast<std::size_t>(n)));
}

// Starts the background thread, which purges on its own clock, also while the program is idle.
// Started here, before main, where no thread of the program exists yet. Where it cannot start (a
// thread limit leaves no room for it), the program runs without it: freed pages then go back
// as allocations go on, as they do by default, and jemalloc's complaint stays off standard
// error. An operator who sets background_thread has it as set: jemalloc itself starts it or not.
struct Setup {
  Setup() {
    // The first arena is made before the options are read and keeps the default size from
    // which a freed block is handed back at once (8 MiB): clip buffers would be faulted in
    // afresh for every clip.
    if (!operatorSets("oversize_threshold")) {
      std::size_t never = std::numeric_limits<std::size_t>::max();
      (void)mallctl("arena.0.oversize_threshold", nullptr, nullptr, &never, sizeof never);
    }
    if (operatorSets("background_thread")) return;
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
