// The shared picture of a cached frame, through its one entry point: made once on a worker for
// every waiter, and a waiter or a job that finds no memory costs itself only.
#include "tests/support/failing_alloc.h"

#include "pellam/frame_picture.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/cache.h"
#include "pellam/picture_count.h"
#include "pellam/state.h"
#include "pellam/stream_part.h"
#include "pellam/tick.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;
namespace net = boost::asio;

namespace {

using Outcome = FramePicture::Outcome;

// Whether fut is set within a generous time: a failing test does not wait for ever.
bool settles(std::future<void>& fut) { return fut.wait_for(10s) == std::future_status::ready; }

// What a stream's tick of key sends at now: the fresh frame's picture, made on workers, or the
// offline one.
Bytes tickPicture(const Node& node, net::thread_pool& workers, const std::string& key,
                  std::chrono::steady_clock::time_point now) {
  const CachedFramePtr f = freshFrame(node, key, now);
  if (!f) return node.offlineJPEG;
  auto made = std::make_shared<std::promise<void>>();
  auto ready = made->get_future();
  whenPictureMade(f, workers, [made] { made->set_value(); });
  if (!settles(ready)) {
    ADD_FAILURE() << "the picture of " << key << " was never made";
    return {};
  }
  const Outcome* o = shownOutcome(key, *f);
  return o ? o->jpeg : node.offlineJPEG;
}

CachedFramePtr colourFrame() {
  auto f = std::make_shared<CachedFrame>();
  f->PixelBytes = Bytes(std::vector<std::uint8_t>(8 * 8 * 3, 100));
  f->Width = 8;
  f->Height = 8;
  f->Channels = 3;
  return f;
}

}  // namespace

TEST(FramePicture, ATickShowsTheFreshFramesPictureOrTheOfflineOne) {
  log::CaptureForTest capture;
  net::thread_pool workers(2);
  Node node;
  node.offlineJPEG = Bytes::copyOf("offline");
  node.cacheTTL = 30s;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(tickPicture(node, workers, "none", now).str(), "offline");

  auto f = node.cache.store("k", Bytes(std::vector<std::uint8_t>(8 * 8 * 3, 100)), 8, 8, 3, 1);
  Bytes fresh = tickPicture(node, workers, "k", f->Updated.mono + 30s);
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(fresh[0], 0xFF);
  EXPECT_EQ(fresh[1], 0xD8);
  EXPECT_EQ(tickPicture(node, workers, "k", f->Updated.mono + 30s + 1ns).str(), "offline");
  node.cacheTTL = -1ns;
  EXPECT_EQ(tickPicture(node, workers, "k", f->Updated.mono).str(), "offline");
  EXPECT_TRUE(capture.lines().empty());

  node.cacheTTL = 30s;
  node.cache.store("bad", Bytes(std::vector<std::uint8_t>(8)), 2, 2, 2, 1);
  EXPECT_EQ(tickPicture(node, workers, "bad", std::chrono::steady_clock::now()).str(), "offline");
  node.cache.store("empty", Bytes(), 4, 4, 3, 1);
  EXPECT_EQ(tickPicture(node, workers, "empty", std::chrono::steady_clock::now()).str(), "offline");
  node.cache.store("wide", Bytes(std::vector<std::uint8_t>(70000)), 70000, 1, 1, 1);
  EXPECT_EQ(tickPicture(node, workers, "wide", std::chrono::steady_clock::now()).str(), "offline");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "frameToImage error (bad): unsupported channel count 2");
  EXPECT_EQ(lines[1], "frameToImage error (empty): short buffer: have 0 want 48");
  EXPECT_THAT(lines[2], ::testing::StartsWith("encodeJPEG error (wide): "));

  // Without an offline picture a tick has nothing to send.
  node.offlineJPEG = Bytes();
  EXPECT_TRUE(tickPicture(node, workers, "none", now).empty());
}

TEST(FramePicture, AMadePicturesJPEGIsItsPartsOwnBytes) {
  const Outcome o = makePicture(*colourFrame());
  ASSERT_EQ(o.step, FramePicture::Step::Made);
  const std::string head = partHead(o.jpeg.size());
  ASSERT_EQ(o.part.size(), head.size() + o.jpeg.size() + partTail.size());
  EXPECT_EQ(o.part.view().substr(0, head.size()), head);
  EXPECT_EQ(o.jpeg.data(), o.part.data() + head.size());
  EXPECT_EQ(o.part.view().substr(head.size() + o.jpeg.size()), partTail);
}

TEST(FramePicture, EveryWaiterOnAnyThreadGetsTheOnePictureMadeOnAWorker) {
  net::thread_pool workers(2);
  const CachedFramePtr f = colourFrame();
  const std::uint64_t before = picturesMade();
  constexpr int waiters = 16;
  std::atomic<int> woken{0}, sawOutcome{0};
  std::promise<void> all;
  auto allWoken = all.get_future();
  std::vector<std::jthread> threads;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&] {
      whenPictureMade(f, workers, [&] {
        sawOutcome += f->picture.outcome() != nullptr;
        if (++woken == waiters) all.set_value();
      });
    });
  threads.clear();
  ASSERT_TRUE(settles(allWoken));
  EXPECT_EQ(sawOutcome.load(), waiters);
  EXPECT_EQ(picturesMade() - before, 1u);
  ASSERT_NE(f->picture.outcome(), nullptr);
  EXPECT_EQ(f->picture.outcome()->step, FramePicture::Step::Made);

  // Once made, a waiter runs at once on its own thread.
  std::thread::id ranOn;
  whenPictureMade(f, workers, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(picturesMade() - before, 1u);
}

// The waiters are woken on the worker that made the picture. One that throws there (no memory
// to wake its stream) loses its own wake-up: the worker goes on, and so do the waiters after it.
TEST(FramePicture, AWaiterThatFailsCostsItselfOnly) {
  for (long failing : {0L, 1L, 2L}) {
    SCOPED_TRACE(failing);
    net::thread_pool workers(1);
    auto picture = std::make_shared<FramePicture>();
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // Holds the workers back until every waiter is noted, then fails the failing-th
    // allocation on their thread; each waiter makes one.
    const auto make = [picture, started, failing]() noexcept {
      if (started.wait_for(10s) == std::future_status::ready) failing_alloc::arm(failing, 1);
      return Outcome{};
    };
    std::vector<std::unique_ptr<long>> woken(3);
    for (long i = 0; i < 3; ++i)
      picture->whenMade(workers, make, [&woken, i] { woken[static_cast<std::size_t>(i)] = std::make_unique<long>(i); });
    std::promise<void> settled;
    auto done = settled.get_future();
    picture->whenMade(workers, make, [&] { settled.set_value(); });
    go.set_value();
    ASSERT_TRUE(settles(done));
    for (long i = 0; i < 3; ++i) EXPECT_EQ(woken[static_cast<std::size_t>(i)] == nullptr, i == failing) << i;
    // The worker that settled is still there for the next job.
    std::promise<void> next;
    auto ran = next.get_future();
    net::post(workers, [&] { next.set_value(); });
    EXPECT_TRUE(settles(ran));
    failing_alloc::disarm();
    workers.join();
  }
}

// No memory for a step of the entry point on the caller's thread: the job is made here instead,
// or the wait is refused with std::bad_alloc and asks nothing, so the next caller is first.
TEST(FramePicture, NoMemoryOnTheCallersThread) {
  struct Case {
    const char* name;
    long skip;         // allocations that succeed first: noting the wait takes one
    bool noted;        // the wait was noted and its waiter run
    bool madeHere;     // the picture was made on this thread
  };
  for (const Case& c : {Case{"the job cannot be queued", 1, true, true},
                        Case{"the wait cannot be noted", 0, false, false}}) {
    SCOPED_TRACE(c.name);
    net::thread_pool workers(1);
    auto picture = std::make_shared<FramePicture>();
    std::atomic<int> makes{0};
    std::thread::id madeOn;
    const auto make = [picture, &makes, &madeOn]() noexcept {
      ++makes;
      madeOn = std::this_thread::get_id();
      return Outcome{};
    };
    bool ran = false;
    bool refused = false;
    std::move_only_function<void()> then = [&ran] { ran = true; };
    {
      failing_alloc::Armed armed(c.skip, 1 << 20);
      try {
        picture->whenMade(workers, make, std::move(then));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    EXPECT_EQ(refused, !c.noted);
    EXPECT_EQ(ran, c.noted);
    EXPECT_EQ(madeOn == std::this_thread::get_id(), c.madeHere);
    if (!c.noted) {
      // Nothing was asked: the next caller has it made on a worker.
      EXPECT_EQ(makes.load(), 0);
      std::promise<void> made;
      auto fut = made.get_future();
      picture->whenMade(workers, make, [&] { made.set_value(); });
      ASSERT_TRUE(settles(fut));
      EXPECT_NE(madeOn, std::this_thread::get_id());
    }
    EXPECT_EQ(makes.load(), 1);
    workers.join();
  }
}
