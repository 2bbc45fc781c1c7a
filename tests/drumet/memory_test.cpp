// The real node's memory over clips of 50 frames of 640x480x3 (46 MB each): while clips flow,
// back to back or at a camera's pace, its buffers are reused, so few fresh pages are faulted
// in; after a burst, once idle, it gives the memory back. Buffers made afresh for every clip
// (the allocator's decay set to 0) cost some 450 to 510 faults a clip here, in huge pages, and
// would be all of a clip's 11250 small pages, several times, without them; reused, a handful.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/token.h"
#include "frame/wire.h"
#include "tests/drumet/support.h"
#include "tests/support/cgroup.h"
#include "tests/support/clips.h"
#include "tests/support/proc_status.h"
#include "tests/support/child.h"

namespace ulmar::testing {
namespace {

const std::string kToken = "memory-token";

// Minor page faults of pid so far.
long minorFaults(pid_t pid) {
  const std::vector<std::string> fields = statFields(pid);
  return fields.size() < 10 ? -1 : std::stol(fields[9]);
}

TEST(DrumetMemory, BuffersAreReusedWhileClipsFlowAndGivenBackWhenIdle) {
  SetAuthToken(kToken);
  const std::vector<std::string> env = {"ULMAR_AUTH_TOKEN=" + kToken};
  const std::string sinkAddr = loopback(freePort());
  Child sink({program("tools/clip-sink/clip-sink"), "-listen=" + sinkAddr}, env);
  ASSERT_TRUE(sink.waitErr("Listening on"));
  const std::string addr = loopback(freePort());
  Child node({program("drumet/drumet"), "-listen=" + addr, "-sabrel=" + sinkAddr}, env);
  ASSERT_TRUE(node.waitErr("Listening on " + addr));
  const long idleStart = statusField(node.pid(), "VmRSS:");

  const Clip clip = movingBarClip({}, "memory", 7);
  int sent = 0;
  const auto sendInTurn = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(SendClipRetry(clip, addr, 6));
    sent += n;
    ASSERT_TRUE(sink.waitOut("clip source=", sent, 120s)) << node.err();
  };

  // Steady state: the clips after the first few find their buffers ready.
  sendInTurn(4);
  constexpr int steadyClips = 10;
  long faultsBefore = minorFaults(node.pid());
  sendInTurn(steadyClips);
  const long backToBack = (minorFaults(node.pid()) - faultsBefore) / steadyClips;
  EXPECT_LE(backToBack, 100) << "minor page faults per clip, back to back";

  // Two a second, as twenty cameras of 10 s clips send them: the buffers wait half a second
  // between clips and are still there.
  faultsBefore = minorFaults(node.pid());
  const auto paced = std::chrono::steady_clock::now();
  for (int i = 0; i < steadyClips; ++i) {
    std::this_thread::sleep_until(paced + i * 500ms);
    ASSERT_TRUE(SendClipRetry(clip, addr, 6));
  }
  sent += steadyClips;
  ASSERT_TRUE(sink.waitOut("clip source=", sent, 120s)) << node.err();
  const long twoASecond = (minorFaults(node.pid()) - faultsBefore) / steadyClips;
  EXPECT_LE(twoASecond, 100) << "minor page faults per clip, two a second";

  // A burst of concurrent clips makes the node hold a dozen clips at once.
  constexpr int burst = 12;
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < burst; ++i) senders.emplace_back([&] { EXPECT_TRUE(SendClipRetry(clip, addr, 6)); });
  }
  sent += burst;
  ASSERT_TRUE(sink.waitOut("clip source=", sent, 180s)) << node.err();

  // Idle again, it gives back what the burst took, within seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  long rss = statusField(node.pid(), "VmRSS:");
  while (rss > idleStart + 100 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    rss = statusField(node.pid(), "VmRSS:");
  }
  EXPECT_LE(rss, idleStart + 100 * 1024) << "resident KiB after the burst; idle start " << idleStart;
  std::printf("minor faults a clip: %ld back to back, %ld two a second; resident KiB: %ld idle, %ld after the burst\n",
              backToBack, twoASecond, idleStart, rss);
}

// In a memory group of its own, a burst that would need far more than the group allows (16
// clips of ten 1920x1080 frames at once, its connection limit, some 2 GB taken in whole) waits
// for room instead of ending the node: every clip is forwarded and the node lives on.
TEST(DrumetMemory, BurstInAMemoryGroupWaitsForRoom) {
  Cgroup group(MemoryLimit{256ull << 20});
  if (!group.ok()) GTEST_SKIP() << "no memory group of our own can be made here";
  const std::vector<std::string> env = {"ULMAR_AUTH_TOKEN=" + kToken};
  const std::string sinkAddr = loopback(freePort());
  Child sink({program("tools/clip-sink/clip-sink"), "-listen=" + sinkAddr}, env);
  ASSERT_TRUE(sink.waitErr("Listening on"));
  const std::string addr = loopback(freePort());
  // The shell enters the group before it becomes the node, so that the node starts inside.
  Child node({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group.procsFile(), program("drumet/drumet"),
              "-listen=" + addr, "-sabrel=" + sinkAddr},
             env);
  ASSERT_TRUE(node.waitErr("Listening on " + addr)) << node.err();
  constexpr int clips = 16;
  Child send({program("tools/clip-send/clip-send"), "-to", addr, "-frames", "10", "-width", "1920", "-height", "1080",
              "-count", std::to_string(clips), "-source", "burst"},
             env);
  const auto alive = [&] { return !node.waitExit(0ms).has_value(); };
  for (auto until = std::chrono::steady_clock::now() + 240s;
       std::chrono::steady_clock::now() < until && alive() && countLines(sink.out(), "source=\"burst-") < clips;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(alive()) << "killed under the limit\n" << node.err();
  EXPECT_EQ(countLines(sink.out(), "source=\"burst-"), clips) << node.err();
  EXPECT_EQ(send.waitExit(60s), 0) << send.err();
  EXPECT_EQ(countLines(node.err(), "Forwarded clip to sabrel"), clips) << node.err();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), 0) << node.err();
}

}  // namespace
}  // namespace ulmar::testing
