// The loop's threads, also when memory or threads run out while they start: runOn returns
// with every thread it started joined, and a handler's exception stops the loop and reaches
// the caller.
#include "tests/support/failing_alloc.h"

#include "pellam/loop.h"

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

using namespace ulmar::pellam;
namespace net = boost::asio;

TEST(RunOn, NoMemoryWhileTheThreadsStartRunsOnThoseThatStarted) {
  // Starting the threads allocates the room for them and each thread's state; fail each of the
  // first allocations in turn, and then every one.
  for (long skip = 0; skip < 12; ++skip) {
    for (long count : {1L, 1L << 20}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip << ", fail " << count);
      net::io_context io;
      std::atomic<int> ran{0};
      for (int i = 0; i < 32; ++i) net::post(io, [&] { ++ran; });
      bool threw = false;
      {
        failing_alloc::Armed armed(skip, count);
        try {
          runOn(io, 8);
        } catch (...) {
          threw = true;
        }
      }
      EXPECT_FALSE(threw);
      EXPECT_EQ(ran.load(), 32);
    }
  }
}

TEST(RunOn, AHandlerThatThrowsStopsEveryThreadAndReachesTheCaller) {
  for (bool onThisThread : {true, false}) {
    SCOPED_TRACE(onThisThread ? "this thread" : "a thread of its own");
    net::io_context io;
    auto keep = net::make_work_guard(io);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    // Each thread of the loop takes one handler that throws on the chosen thread and puts
    // itself back elsewhere, so the loop never runs out of work by itself.
    std::function<void()> step = [&] {
      if (!thrown && (std::this_thread::get_id() == caller) == onThisThread) {
        thrown = true;
        throw std::runtime_error("handler fault");
      }
      std::this_thread::yield();
      net::post(io, step);
    };
    for (int i = 0; i < 4; ++i) net::post(io, step);
    try {
      runOn(io, 4);
      ADD_FAILURE() << "runOn returned without the handler's exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "handler fault");
    }
    EXPECT_TRUE(io.stopped());
  }
}

// The derivation threads sit below the node's own priority, whatever it was started at.
TEST(EventLoop, DerivationsBelowTheNodesOwnNice) {
  for (int start : {0, 5, 12, 19}) {
    SCOPED_TRACE(testing::Message() << "node at nice " << start);
    std::atomic<int> seen{-100};
    std::thread node([&] {
      // Threads inherit the nice of the thread that starts them, as the node's own do.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), start);
      EventLoop loop;
      std::atomic<bool> done{false};
      net::post(loop.derivations(), [&] {
        seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        done = true;
      });
      for (int k = 0; k < 1000 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    node.join();
    EXPECT_EQ(seen.load(), std::min(19, start + 10));
  }
}
