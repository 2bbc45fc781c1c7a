// The allocator that every program links (platform/jemalloc.cpp): a large block freed serves
// the next request with its pages in place, and once the program is idle its pages go back to
// the system within seconds, by the background thread.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include "tests/support/proc_status.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;

long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

long residentKiB() { return ulmar::testing::statusField(::getpid(), "VmRSS:"); }

// A block of n bytes written through, which the compiler may not leave out.
void* touched(std::size_t n) {
  void* p = std::malloc(n);
  if (p) std::memset(p, 1, n);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

template <class T>
T read(const char* name) {
  T v{};
  std::size_t len = sizeof v;
  EXPECT_EQ(mallctl(name, &v, &len, nullptr, 0), 0) << name;
  return v;
}

TEST(Jemalloc, SetUpInsideTheProgram) {
  EXPECT_TRUE(read<bool>("background_thread"));
  EXPECT_EQ(read<ssize_t>("opt.dirty_decay_ms"), 3000);
  EXPECT_EQ(read<ssize_t>("opt.muzzy_decay_ms"), 0);
  EXPECT_EQ(read<unsigned>("opt.narenas"), 1u);
}

// On the main thread, whose arena is the first one, made before the options were read.
TEST(Jemalloc, AFreedLargeBlockServesTheNextWithItsPagesAndGoesBackOnceIdle) {
  constexpr std::size_t size = 46 * MiB;
  std::free(touched(size));
  const long before = minorFaults();
  void* again = touched(size);
  ASSERT_NE(again, nullptr);
  EXPECT_LT(minorFaults() - before, static_cast<long>(size / 4096 / 10)) << "pages faulted in afresh";
  const long held = residentKiB();
  std::free(again);
  // Three seconds of decay; a wide margin for a busy machine.
  long now = residentKiB();
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       now > held - static_cast<long>(size / 2 / 1024) && std::chrono::steady_clock::now() < until;
       now = residentKiB())
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(now, held - static_cast<long>(size / 2 / 1024)) << "resident KiB, " << held << " while the block was held";
}

}  // namespace
