// The detection threads: jobs started from a job, on a machine of two CPUs.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vision/detect_pool.h"
#include "tests/support/child.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "ULMAR_NESTED_JOBS_CHILD";

// In the child that the test starts under taskset: every job starts jobs of its own, more of
// them than there are threads. Exit status 0 when all ran, each on the thread of its job.
int nestedJobs() {
  if (DetectionThreadCount() != 2) return 3;
  constexpr std::size_t outer = 6, inner = 5;
  std::atomic<int> ran{0}, elsewhere{0};
  RunOnDetectionThreads(outer, [&](std::size_t) {
    const auto self = std::this_thread::get_id();
    RunOnDetectionThreads(inner, [&](std::size_t) {
      ++ran;
      if (std::this_thread::get_id() != self) ++elsewhere;
    });
  });
  if (ran != static_cast<int>(outer * inner)) return 4;
  return elsewhere == 0 ? 0 : 5;
}

// Runs before the tests when this program is that child.
const bool isChild = [] {
  if (std::getenv(kChildVar)) std::_Exit(nestedJobs());
  return false;
}();

TEST(DetectionThreads, JobsOfAJobRunInPlaceOnTwoCpus) {
  // This program by its path: under taskset, /proc/self/exe would name taskset.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::Child child({"/usr/bin/taskset", "-c", "0,1", self}, {std::string(kChildVar) + "=1"});
  const auto status = child.waitExit(60s);
  ASSERT_TRUE(status.has_value()) << "nested jobs hung";
  EXPECT_EQ(*status, 0) << "3: not two threads, 4: a job did not run, 5: a nested job left its thread\n" << child.err();
}

}  // namespace
}  // namespace ulmar
