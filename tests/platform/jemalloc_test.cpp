// The allocator that every program links (platform/jemalloc.cpp): a large block freed serves
// the next request with its pages in place, and once the program is idle its pages go back to
// the system within seconds, by the background thread; what an operator sets in MALLOC_CONF
// wins over the built-in settings, in a process started with it.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include "tests/support/proc_status.h"
#include "tests/support/child.h"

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

// This process's settings as one line, for a parent that started it with a MALLOC_CONF.
std::string settings() {
  return "background_thread=" + std::to_string(read<bool>("background_thread")) +
         " dirty_decay_ms=" + std::to_string(read<ssize_t>("opt.dirty_decay_ms")) +
         " thp=" + read<const char*>("opt.thp") + " narenas=" + std::to_string(read<unsigned>("opt.narenas")) +
         " oversize=" + std::to_string(read<std::size_t>("arena.0.oversize_threshold") == SIZE_MAX ? 0 : 1);
}

TEST(Jemalloc, SetUpInsideTheProgram) {
  EXPECT_TRUE(read<bool>("background_thread"));
  EXPECT_EQ(read<ssize_t>("opt.dirty_decay_ms"), 10000);
  EXPECT_EQ(read<ssize_t>("opt.muzzy_decay_ms"), 0);
  EXPECT_STREQ(read<const char*>("opt.thp"), "always");
  EXPECT_EQ(read<unsigned>("opt.narenas"), 1u);
}

// Run only as the child of the test below.
TEST(Jemalloc, DISABLED_PrintSettings) { std::printf("settings %s\n", settings().c_str()); }

TEST(Jemalloc, AnOperatorsMallocConfWins) {
  const std::string builtIn = "background_thread=1 dirty_decay_ms=10000 thp=always narenas=1 oversize=0";
  const struct {
    std::string conf, want;
  } cases[] = {
      {"", builtIn},
      {"background_thread:false", "background_thread=0 dirty_decay_ms=10000 thp=always narenas=1 oversize=0"},
      {"dirty_decay_ms:1000,background_thread:true,background_thread:false",
       "background_thread=0 dirty_decay_ms=1000 thp=always narenas=1 oversize=0"},
      {"max_background_threads:1", builtIn},
      {"thp:never,narenas:2,dirty_decay_ms:2000", "background_thread=1 dirty_decay_ms=2000 thp=never narenas=2 oversize=0"},
      {"oversize_threshold:16777216", "background_thread=1 dirty_decay_ms=10000 thp=always narenas=1 oversize=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MALLOC_CONF=" + c.conf);
    ulmar::testing::Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=Jemalloc.DISABLED_PrintSettings"},
                                {"MALLOC_CONF=" + c.conf});
    ASSERT_TRUE(child.waitOut("settings ", 1, 20s)) << child.err();
    EXPECT_TRUE(child.waitExit(20s));
    const std::string out = child.out();
    const auto at = out.find("settings ") + 9;
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at), c.want);
  }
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
  // Ten seconds of decay; a wide margin for a busy machine.
  long now = residentKiB();
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       now > held - static_cast<long>(size / 2 / 1024) && std::chrono::steady_clock::now() < until;
       now = residentKiB())
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(now, held - static_cast<long>(size / 2 / 1024)) << "resident KiB, " << held << " while the block was held";
}

}  // namespace
