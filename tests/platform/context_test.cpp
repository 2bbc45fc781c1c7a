/*
 * Tests for Context cancellation. Copies share one stop state, and children made with child() end
 * when their parent ends but not the other way round. sleepFor, wait and token() all return once
 * the context ends. The last two tests run in a child process via EXPECT_EXIT, where
 * blockStopSignals and watchStopSignals turn a SIGTERM or SIGINT sent to the process into a cancel
 * of the root.
 */
#include "platform/context.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/queue.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Cancelling through the copy is seen by the original, a second cancel changes nothing, and the
// stop token reports the same state.
TEST(Context, CancelOnceAndCopiesShare) {
  Context c;
  Context copy = c;
  EXPECT_FALSE(c.done());
  copy.cancel();
  EXPECT_TRUE(c.done());
  c.cancel();
  EXPECT_TRUE(c.done());
  EXPECT_TRUE(c.token().stop_requested());
}

TEST(Context, ChildrenFollowParentNotTheOtherWay) {
  Context root;
  Context a = root.child();
  Context b = root.child();
  Context grand = a.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(grand.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(b.done());
  root.cancel();
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(root.child().done());  // a child of an ended context starts ended
}

// The child keeps its ended state after the parent handle that made it has gone out of scope.
TEST(Context, ChildOutlivesDroppedParentHandle) {
  Context child;
  {
    Context parent;
    child = parent.child();
    parent.cancel();
  }
  EXPECT_TRUE(child.done());
}

TEST(Context, SleepEndsAtCancel) {
  Context root;
  Context c = root.child();
  auto start = Clock::now();
  // sleepFor returns true when the full time passed without cancellation, and false when it was
  // cut short.
  EXPECT_TRUE(c.sleepFor(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    root.cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(c.sleepFor(30s));
  // The 10s bound only shows that the 30s sleep ended early; it leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 10s);
  // wait returns at once here because the root is already cancelled.
  c.wait();
}

TEST(Context, TokenEndsQueueWait) {
  Context root;
  Context c = root.child();
  BoundedQueue<int> q(1);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  // getFor on an empty queue blocks until the token's stop is requested, then reports Stopped
  // rather than running to the 30s limit.
  auto r = q.getFor(c.token(), 30s);
  EXPECT_EQ(r.status, QueueStatus::Stopped);
}

TEST(Context, ManyChildrenAcrossThreads) {
  Context root;
  std::vector<std::jthread> ts;
  std::atomic<int> ended{0};
  // Each thread captures its own child by value, made on this thread before the thread starts.
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, c = root.child()] {
      c.wait();
      ++ended;
    });
  std::this_thread::sleep_for(10ms);
  root.cancel();
  // Clearing the vector joins every jthread, so all increments are done before the count is read.
  ts.clear();
  EXPECT_EQ(ended, 16);
}

// In a child process: the first signal ends the root, later ones of either kind change nothing.
TEST(StopSignals, FirstEndsRootLaterIgnored) {
  // Exit codes: 0 means the first signal ended the root and later signals did not end the process;
  // 5 means the sleep ran its full 20s; 4 means the root was not done.
  EXPECT_EXIT(
      {
        blockStopSignals();
        Context root;
        watchStopSignals(root);
        Context worker = root.child();
        std::thread t([&] { worker.wait(); });
        ::kill(::getpid(), SIGTERM);
        if (!worker.sleepFor(20s)) {
          // Joining first shows that the worker's wait also returned.
          t.join();
          ::kill(::getpid(), SIGINT);
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGINT);
          // Gives the later signals time to arrive; a signal that ended the process would fail the
          // exit-code check.
          std::this_thread::sleep_for(200ms);
          std::_Exit(root.done() ? 0 : 4);
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGINT alone also cancels the root, so sleepFor returns false early and the child exits with 0.
TEST(StopSignals, SigintToo) {
  EXPECT_EXIT(
      {
        blockStopSignals();
        Context root;
        watchStopSignals(root);
        ::kill(::getpid(), SIGINT);
        std::_Exit(root.sleepFor(20s) ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ulmar
