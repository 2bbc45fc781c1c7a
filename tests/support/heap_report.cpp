// Preloaded (LD_PRELOAD) into a program by the tests that bound what it holds; never linked
// into one. A thread of its own writes, every 50 ms, the bytes that the program's allocator
// (jemalloc) has handed out and not had back to the file that ULMAR_HEAP_REPORT names, as
// "<sequence> <bytes>\n": resident size moves in huge pages and keeps freed pages for the
// allocator's decay time, this count does neither.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

char target[4096];
char staging[4096 + 8];
Mallctl mallctlOf = nullptr;

void note(const char* what) {
  const char head[] = "heap-report: ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, "\n", 1);
}

void* report(void*) {
  for (std::uint64_t seq = 1;; ++seq) {
    // The statistics are a snapshot taken at each new epoch.
    std::uint64_t epoch = 1;
    std::size_t len = sizeof epoch;
    std::size_t allocated = 0;
    std::size_t size = sizeof allocated;
    if (mallctlOf("epoch", &epoch, &len, &epoch, len) == 0 &&
        mallctlOf("stats.allocated", &allocated, &size, nullptr, 0) == 0) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "%llu %zu\n", static_cast<unsigned long long>(seq), allocated);
      // Written aside and renamed, so that a reader never sees half a line.
      const int fd = ::open(staging, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const bool whole = ::write(fd, line, static_cast<std::size_t>(n)) == n;
        ::close(fd);
        if (whole) (void)::rename(staging, target);
      }
    }
    const timespec pause{0, 50'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return nullptr;
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("ULMAR_HEAP_REPORT");
  if (!path || !*path || std::strlen(path) >= sizeof target) return;
  mallctlOf = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctlOf) {
    note("the program is not on jemalloc: no mallctl");
    return;
  }
  std::strcpy(target, path);
  std::snprintf(staging, sizeof staging, "%s.new", path);
  // No signal for the program may land on this thread: it blocks them all.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  pthread_t t;
  if (pthread_create(&t, nullptr, report, nullptr) == 0)
    pthread_detach(t);
  else
    note("no thread");
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

}  // namespace
