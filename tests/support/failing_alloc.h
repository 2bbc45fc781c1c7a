#pragma once
// Makes operator new fail on demand, on the threads that ask for it. Included by exactly one
// source of a test program: it replaces the program's operator new and delete.

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_alloc {

inline thread_local bool marked = false;
inline std::atomic<long> toSkip{0};
inline std::atomic<long> toFail{0};

// From now on, on this thread: skip allocations succeed, then count fail.
inline void arm(long skip, long count) {
  marked = true;
  toSkip = skip;
  toFail = count;
}
// Marks this thread without failing anything yet: failNext from any thread then arms it.
inline void mark() { marked = true; }
inline void failNext(long count) { toFail = count; }
inline void disarm() {
  toFail = 0;
  toSkip = 0;
}

inline bool failsNow() {
  if (!marked || toFail.load() <= 0) return false;
  if (toSkip.load() > 0) {
    --toSkip;
    return false;
  }
  return toFail.fetch_sub(1) > 0;
}

// Arms this thread for a scope.
struct Armed {
  Armed(long skip, long count) { arm(skip, count); }
  ~Armed() {
    disarm();
    marked = false;
  }
};

}  // namespace failing_alloc

// The replacements pair malloc with free, as they must; the compiler sees only new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (failing_alloc::failsNow()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
