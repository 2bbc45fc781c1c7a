// The cascade copies that detections at the same time take: how many there may be, and what
// a copy that cannot be made costs.

#include "tests/support/failing_alloc.h"

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/memory_account.h"
#include "tests/support/heap.h"
#include "tests/support/picture.h"
#include "vision/detect.h"
#include "vision/detect_pool.h"

namespace ulmar {
namespace {

using Copy = std::unique_ptr<cv::CascadeClassifier>;

const std::string kCascades = "/usr/share/opencv4/haarcascades/";

Frame astronaut() { return testing::frameOf(testing::astronaut()); }

class CascadeCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(astronaut().PixelBytes.empty()) << "missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures";
    auto r = LoadClassifiers({kCascades + "haarcascade_frontalface_default.xml", kCascades + "haarcascade_eye.xml",
                              kCascades + "haarcascade_profileface.xml"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    list_ = std::make_unique<ClassifierList>(std::move(*r));
  }

  // A copy taken while every allocation of this thread fails: null unless one was idle.
  static Copy takeWithoutMemory(Classifier& c) {
    failing_alloc::Armed fail(0, 1000000);
    return c.takeCopy();
  }

  ClassifierList& list() { return *list_; }

  std::unique_ptr<ClassifierList> list_;
};

TEST_F(CascadeCopies, AtMostOnePerDetectionThreadAndOnePerCascade) {
  const std::size_t bound = DetectionThreadCount() + list().size();
  std::vector<std::pair<Classifier*, Copy>> held;
  for (std::size_t i = 0; i < bound; ++i) {
    Classifier& c = list()[i % list().size()];
    held.emplace_back(&c, c.takeCopy());
    ASSERT_NE(held.back().second, nullptr) << "copy " << i;
  }
  for (auto& c : list()) EXPECT_EQ(c.takeCopy(), nullptr) << "a copy past the bound, of " << c.label();

  // A copy given back serves its cascade again as it is, with nothing made.
  Classifier& face = list()[0];
  face.giveCopy(std::move(held[0].second));
  Copy again = takeWithoutMemory(face);
  EXPECT_NE(again, nullptr);
  // Or, the store being full, gives way to another cascade's.
  face.giveCopy(std::move(again));
  Copy eye = list()[1].takeCopy();
  EXPECT_NE(eye, nullptr);
  EXPECT_EQ(face.takeCopy(), nullptr);

  // While none can be had, detections take the cascade itself in turn.
  Frame f = astronaut();
  DetectClassifiers(f, list());
  ASSERT_TRUE(f.Detections);
  EXPECT_EQ((*f.Detections)["haarcascade_frontalface_default.xml"].size(), 1u);

  list()[1].giveCopy(std::move(eye));
  for (auto& [c, copy] : held) c->giveCopy(std::move(copy));
}

// Copies are read from the cascade file parsed once at load, by many threads at the same
// moment (each cascade's taking the place of the one before in the full store): each detects what a cascade loaded from the file detects, in its order.
TEST_F(CascadeCopies, CopiesMadeAtOnceFromTheParsedFileDetectAsTheFile) {
  const cv::Mat picture = testing::astronaut();
  for (std::size_t k = 0; k < list().size(); ++k) {
    Classifier& c = list()[k];
    cv::CascadeClassifier fromFile(c.Path);
    std::vector<cv::Rect> want;
    fromFile.detectMultiScale(picture, want, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
    const std::size_t threads = DetectionThreadCount();
    {
      std::vector<Copy> copies(threads);
      {
        std::vector<std::jthread> ts;
        for (std::size_t t = 0; t < threads; ++t) ts.emplace_back([&, t] { copies[t] = c.takeCopy(); });
      }
      std::vector<std::vector<cv::Rect>> got(threads);
      {
        std::vector<std::jthread> ts;
        for (std::size_t t = 0; t < threads; ++t)
          ts.emplace_back([&, t] {
            if (copies[t]) copies[t]->detectMultiScale(picture, got[t], 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
          });
      }
      for (std::size_t t = 0; t < threads; ++t) {
        ASSERT_NE(copies[t], nullptr) << c.label() << ", copy " << t;
        EXPECT_EQ(got[t], want) << c.label() << ", copy " << t;
      }
      for (auto& copy : copies) c.giveCopy(std::move(copy));
    }
  }
}

// A text that parses but is no cascade makes no copies: detections take the loaded cascade.
TEST_F(CascadeCopies, ATextThatIsNoCascadeMakesNoCopies) {
  auto loaded = std::make_unique<cv::CascadeClassifier>(kCascades + "haarcascade_frontalface_default.xml");
  Classifier c("face.xml", "face.xml", std::move(loaded),
               "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>1</cascade>\n</opencv_storage>\n");
  EXPECT_EQ(c.takeCopy(), nullptr);
  EXPECT_FALSE(c.copyAtHand());
}

TEST_F(CascadeCopies, CopyThatCannotBeMadeCostsOnlyThatDetection) {
  Classifier& face = list()[0];
  EXPECT_EQ(takeWithoutMemory(face), nullptr);
  // Memory is back: copies are made again, and detections use them.
  Copy later = face.takeCopy();
  ASSERT_NE(later, nullptr);
  face.giveCopy(std::move(later));
  Frame f = astronaut();
  DetectClassifiers(f, list());
  ASSERT_TRUE(f.Detections);
  EXPECT_EQ((*f.Detections)["haarcascade_frontalface_default.xml"].size(), 1u);
}

// Left unused, a copy goes by the store's own clock, which ends once nothing is idle; where the
// clock's thread cannot start (no memory for it here), the copy goes when the store is next
// used. Either way, taking one then means making it, which fails without memory.
// A copy unused for its lifetime goes with its buffers, and a fresh one read from the parsed
// file takes its place, so that the next detection after a quiet spell reads nothing: also
// where the copy was given back by a thread that had no memory left once it was listed.
TEST_F(CascadeCopies, IdleCopiesGoAfterAFewSecondsUnusedAndFreshOnesTakeTheirPlace) {
  Classifier& face = list()[0];
  cv::Mat large;
  cv::resize(testing::astronaut(), large, cv::Size(1024, 1024));
  cv::cvtColor(large, large, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> want;
  cv::CascadeClassifier(kCascades + "haarcascade_frontalface_default.xml")
      .detectMultiScale(testing::astronaut(), want, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
  ASSERT_EQ(want.size(), 1u);
  for (const long skip : {-1L, 1L}) {
    SCOPED_TRACE(skip < 0 ? "given back" : "given back by a thread out of memory once it was listed");
    Copy copy = face.takeCopy();
    ASSERT_NE(copy, nullptr);
    // Buffers for a 1024x1024 frame: about 60 MB.
    std::vector<cv::Rect> rects;
    copy->detectMultiScale(large, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
    {
      std::optional<failing_alloc::Armed> fail;
      if (skip >= 0) fail.emplace(skip, 1000000);
      face.giveCopy(std::move(copy));
    }
    const std::size_t kept = testing::heapInUse();
    // A wide margin over the lifetime, for a busy machine.
    std::this_thread::sleep_for(idleCopyLifetime + std::chrono::seconds(5));
    const std::size_t after = testing::heapInUse();
    EXPECT_LT(after + (32 << 20), kept) << "an idle copy kept its buffers past its lifetime";
    Copy fresh = takeWithoutMemory(face);
    ASSERT_NE(fresh, nullptr) << "no fresh copy took the place of the one that went";
    fresh->detectMultiScale(testing::astronaut(), rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
    EXPECT_EQ(rects, want);
    face.giveCopy(std::move(fresh));
  }
}

}  // namespace
}  // namespace ulmar

namespace ulmar {
namespace {

MemoryAccount& account() { return MemoryAccount::process(); }

// All that detections may hold, less a little.
std::uint64_t room() { return account().capacity() - (1 << 20); }

// A release whose copy cannot be listed again (no memory) still wakes a detection that waits
// for room.
TEST_F(CascadeCopies, ACopyThatCannotBeListedAgainStillWakesWaiters) {
  Classifier& face = list()[0];
  Classifier& eye = list()[1];
  auto all = face.takeCopyFor(account().capacity());
  ASSERT_TRUE(all.has_value());
  auto waiter = std::async(std::launch::async, [&] { return eye.takeCopyFor(64 << 20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    failing_alloc::Armed fail(0, 1000000);
    face.giveCopy(std::move(*all));
  }
  const bool woken = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the waiter slept on after the room was given back";
  if (!woken) list()[2].Close();  // wakes it, so that the test ends
  auto got = waiter.get();
  if (got && *got) eye.giveCopy(std::move(*got));
}

// A copy whose buffers already cover a detection is had at once, however much others hold.
TEST_F(CascadeCopies, ACopyThatNeedsNoMoreRoomDoesNotWait) {
  Classifier& face = list()[0];
  Classifier& eye = list()[1];
  auto small = face.takeCopyFor(1 << 20);
  ASSERT_TRUE(small.has_value() && *small);
  face.giveCopy(std::move(*small));
  // All the rest of the account.
  auto big = eye.takeCopyFor(room());
  ASSERT_TRUE(big.has_value() && *big) << (big ? "" : big.error().message());
  auto again = std::async(std::launch::async, [&] { return face.takeCopyFor(1 << 20); });
  const bool had = again.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(had) << "a copy that needs no more room waited for another detection";
  eye.giveCopy(std::move(*big));
  auto got = again.get();
  if (got && *got) face.giveCopy(std::move(*got));
}

}  // namespace
}  // namespace ulmar

namespace ulmar {
namespace {

// The bytes of a copy's buffers stay held from the node's account while it is idle, and go
// back with it: by its clock, or at once when a request of the account finds no room.
TEST_F(CascadeCopies, IdleCopiesHoldTheirBuffersUntilTheyGo) {
  Classifier& face = list()[0];
  const std::uint64_t before = MemoryAccount::process().held();
  constexpr std::uint64_t bytes = 64 << 20;
  {
    SCOPED_TRACE("by the clock");
    auto c = face.takeCopyFor(bytes);
    ASSERT_TRUE(c.has_value() && *c);
    EXPECT_EQ(MemoryAccount::process().held(), before + bytes);
    face.giveCopy(std::move(*c));
    EXPECT_EQ(MemoryAccount::process().held(), before + bytes) << "an idle copy keeps its buffers";
    std::this_thread::sleep_for(idleCopyLifetime + std::chrono::seconds(5));
    EXPECT_EQ(MemoryAccount::process().held(), before);
  }
  {
    SCOPED_TRACE("for a request that finds no room");
    auto& account = MemoryAccount::process();
    auto c = face.takeCopyFor(account.capacity() - account.held());
    ASSERT_TRUE(c.has_value() && *c);
    face.giveCopy(std::move(*c));
    auto peer = MemoryHold::take(account, 16 << 20, MemoryAccount::Kind::Peer, {},
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(peer.has_value()) << "the idle copy kept the room";
    EXPECT_LE(account.held(), before + (16 << 20));
  }
}

}  // namespace
}  // namespace ulmar
