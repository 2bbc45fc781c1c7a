/*
 * Tests the hollin camera pipeline against scripted playback devices: the Capture read loop, frame
 * throttling, clip building and encryption, device scanning, the per-camera hollinera task and the
 * rescan loop that fills a CameraTable. Devices come from a process-wide opener set with
 * setDeviceOpener. Playback installs an opener that serves one shared script and counts opens and
 * releases; its destructor clears the opener and waits for every opened device to be released.
 * Receiver accepts TCP connections on a loopback port and collects the decoded clips. Timing
 * checks poll with eventually where they can, and background tasks are cancelled and joined before
 * the final checks.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "frame/encrypt.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "hollin/cameras.h"
#include "hollin/capture.h"
#include "hollin/pipeline.h"
#include "hollin/testsource.h"
#include "platform/log.h"
#include "platform/tcp.h"

using namespace ulmar;
using namespace ulmar::hollin;
using namespace std::chrono_literals;

namespace {

// A small picture, so tests stay quick.
cv::Mat smallPicture() {
  // 48 rows by 64 columns of three 8-bit channels, so one frame is 64 * 48 * 3 = 9216 bytes of
  // random values.
  cv::Mat m(48, 64, CV_8UC3);
  cv::randu(m, 0, 255);
  return m;
}

// Polls p every 5 ms until limit passes, then checks once more, so a condition that turns true at
// the deadline still counts.
template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

struct Playback {
  // Every device this opener hands out shares the same script and record, so the counts in record
  // add up across devices.
  std::shared_ptr<PlaybackScript> script = std::make_shared<PlaybackScript>();
  std::shared_ptr<PlaybackRecord> record = std::make_shared<PlaybackRecord>();
  // Number of devices handed out by install's opener; the destructor waits for the releases to
  // reach it.
  std::atomic<int> opened{0};

  // Devices at the given indices play the script; others do not open.
  void install(std::set<std::int64_t> present = {0}) {
    // The opener stays in force until the destructor clears it, so an opener set later in the same
    // test replaces it.
    setDeviceOpener([this, present](std::int64_t i) -> std::unique_ptr<CaptureDevice> {
      if (!present.contains(i)) return nullptr;
      ++opened;
      return std::make_unique<PlaybackDevice>(script, record);
    });
  }
  // Read loops end after their current read; none may outlive the test.
  ~Playback() {
    setDeviceOpener({});
    // The result is ignored: a device that is never released delays teardown by at most the 10 s
    // limit.
    eventually([&] { return record->releases.load() >= opened.load(); });
  }
};

// Receives clips sent with the shared token.
class Receiver {
 public:
  Receiver() {
    // Port 0 lets the system choose a free port; addr_ is built from the port actually bound.
    listener_ = std::move(*TcpListener::listen("127.0.0.1:0"));
    addr_ = "127.0.0.1:" + std::to_string(listener_->port());
    thread_ = std::thread([this] {
      // Connections are handled one at a time on this thread until accept returns an empty result;
      // the destructor's close must bring that about, or the join would wait forever.
      while (auto c = listener_->accept()) {
        HandleClipConn(std::move(*c), nullptr, [this](Clip clip) {
          std::lock_guard lk(mu_);
          clips_.push_back(std::move(clip));
        });
      }
    });
  }
  ~Receiver() {
    listener_->close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  // Returns a copy taken under the lock, so callers can poll while the thread keeps appending.
  std::vector<Clip> clips() const {
    std::lock_guard lk(mu_);
    return clips_;
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::string addr_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Clip> clips_;
};

}  // namespace

TEST(GenGuid, CarriesVersionAndVariantBits) {
  // A high nibble of 4 in byte 6 and top bits 10 in byte 8 are the RFC 4122 version-4 layout; 200
  // draws make a chance pass unlikely.
  for (int k = 0; k < 200; ++k) {
    auto id = genGuid();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ((*id)[6] >> 4, 4);
    EXPECT_EQ((*id)[8] >> 6, 2);
  }
}

TEST(Capture, DeviceThatDoesNotOpenNamesTheIndexTwice) {
  Playback pb;
  // An empty set makes every open fail; the index appears in both the message prefix and the open
  // error.
  pb.install({});
  auto q = std::make_shared<FrameQueue>(60);
  auto r = Capture(Context{}, 7, 5, 0, 0, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "capture device 7: Error opening device: 7");
}

TEST(Capture, SetsOnlyTheSizesAskedFor) {
  struct Case {
    std::int64_t w, h;
    std::vector<std::pair<int, double>> want;
  };
  // Zero for a size means that property is never set; each case lists the expected sets in order.
  const Case cases[] = {
      {0, 0, {}},
      {640, 0, {{cv::CAP_PROP_FRAME_WIDTH, 640}}},
      {0, 480, {{cv::CAP_PROP_FRAME_HEIGHT, 480}}},
      {640, 480, {{cv::CAP_PROP_FRAME_WIDTH, 640}, {cv::CAP_PROP_FRAME_HEIGHT, 480}}},
  };
  for (const auto& c : cases) {
    Playback pb;
    pb.script->frames = {smallPicture()};
    pb.install();
    Context ctx;
    // Capture returns once the read loop is running; cancelling and waiting for the single release
    // makes sets final before it is read under the record's mutex.
    ASSERT_TRUE(Capture(ctx, 0, 5, c.w, c.h, std::make_shared<FrameQueue>(60)));
    ctx.cancel();
    ASSERT_TRUE(eventually([&] { return pb.record->releases.load() == 1; }));
    std::lock_guard lk(pb.record->mu);
    EXPECT_EQ(pb.record->sets, c.want) << c.w << "x" << c.h;
  }
}

// A rate of 5 gives a 200 ms interval while the device delivers a frame every 5 ms, so about 40
// reads fall in each interval and only one of them is queued.
TEST(Capture, KeptFramesAreSpacedByTheRateAndTheFirstComesAtOnce) {
  Playback pb;
  pb.script->frames = {smallPicture()};
  pb.script->readTime = 5ms;  // a device at 200 frames per second
  pb.install();
  Context ctx;
  auto q = std::make_shared<FrameQueue>(60);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Capture(ctx, 0, 5, 0, 0, q));
  // A default stop_token has no stop state, so only the 5 s timeout can end the wait.
  auto first = q->getFor(std::stop_token{}, 5s);
  const auto firstAt = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first.item);
  // The first kept frame must not wait for a full 200 ms interval.
  EXPECT_LT(firstAt, 150ms);
  std::vector<std::uint64_t> stamps{first.item->Timestamp};
  std::vector<std::chrono::steady_clock::time_point> seen{std::chrono::steady_clock::now()};
  while (stamps.size() < 4) {
    auto f = q->getFor(std::stop_token{}, 5s);
    ASSERT_TRUE(f.item);
    stamps.push_back(f.item->Timestamp);
  }
  ctx.cancel();
  // Timestamps are in nanoseconds: 195'000'000 is the 200 ms interval less 5 ms of slack.
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], 195'000'000u);
  // Frames read in between cost only their read.
  EXPECT_GT(pb.record->reads.load(), 20u);
}

TEST(Capture, FrameRecordHoldsACopyOfThePixels) {
  Playback pb;
  const cv::Mat pic = smallPicture();
  pb.script->frames = {pic};
  pb.install({3});
  Context ctx;
  auto q = std::make_shared<FrameQueue>(60);
  ASSERT_TRUE(Capture(ctx, 3, 0, 0, 0, q));
  auto f = q->getFor(std::stop_token{}, 5s);
  ctx.cancel();
  ASSERT_TRUE(f.item);
  EXPECT_EQ(f.item->Width, 64u);
  EXPECT_EQ(f.item->Height, 48u);
  EXPECT_EQ(f.item->Channels, 3);
  // 16 is OpenCV's CV_8UC3, the type of smallPicture.
  EXPECT_EQ(f.item->ImageType, 16);
  // A captured frame carries no source data and a detection map that is present but empty.
  EXPECT_TRUE(f.item->SourceData.empty());
  ASSERT_TRUE(f.item->Detections);
  EXPECT_TRUE(f.item->Detections->empty());
  ASSERT_EQ(f.item->PixelBytes.size(), 64u * 48 * 3);
  // The bytes match the picture exactly, all 64 * 48 * 3 = 9216 of them.
  EXPECT_EQ(std::memcmp(f.item->PixelBytes.data(), pic.data, f.item->PixelBytes.size()), 0);
  EXPECT_EQ(f.item->Guid.size(), 16u);
}

TEST(Capture, ReadFailures) {
  struct Case {
    const char* name;
    std::size_t failing;  // the first reads that fail
    bool closes;
  };
  // 29 failures are one short of the limit; the 30th consecutive failure closes the stream.
  const Case cases[] = {{"29 then a good read", 29, false}, {"30 in a row", 30, true}};
  for (const auto& c : cases) {
    log::CaptureForTest logs;
    Playback pb;
    pb.script->frames = {smallPicture()};
    // Captures each case's count by value; read i fails while i < n.
    pb.script->failRead = [n = c.failing](std::size_t i) { return i < n; };
    pb.install({2});
    Context ctx;
    auto q = std::make_shared<FrameQueue>(60);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Capture(ctx, 2, 0, 0, 0, q));
    auto got = q->getFor(std::stop_token{}, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ctx.cancel();
    if (c.closes) {
      EXPECT_FALSE(got.item) << c.name;
      // With nothing queued, getFor reports the queue as closed rather than timing out.
      EXPECT_EQ(got.status, QueueStatus::Closed) << c.name;
      EXPECT_THAT(logs.lines(), ::testing::ElementsAre("capture device 2: 30 consecutive read failures, closing stream"));
      // No read is attempted after the closing failure.
      EXPECT_EQ(pb.record->reads.load(), 30u);
      EXPECT_TRUE(eventually([&] { return pb.record->releases.load() == 1; }));
      EXPECT_GE(took, 29 * 50ms - 20ms);  // 29 pauses, none after the last failure
    } else {
      ASSERT_TRUE(got.item) << c.name;
      // After 29 failures and then a good read, the queue stays open and nothing is logged.
      EXPECT_FALSE(q->closed());
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(Capture, ReadThatThrowsCostsThatReadOnly) {
  log::CaptureForTest logs;
  Playback pb;
  pb.script->frames = {smallPicture()};
  // Reads 1 and 2 throw instead of failing; each throw is logged with its what() text and the loop
  // carries on.
  pb.script->failRead = [](std::size_t i) -> bool {
    if (i == 1 || i == 2) throw std::bad_alloc();
    return false;
  };
  pb.install({3});
  Context ctx;
  auto q = std::make_shared<FrameQueue>(60);
  ASSERT_TRUE(Capture(ctx, 3, 0, 0, 0, q));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(q->getFor(std::stop_token{}, 10s).item) << k;
  ctx.cancel();
  EXPECT_TRUE(eventually([&] { return pb.record->releases.load() == 1; }));
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("capture device 3: std::bad_alloc", "capture device 3: std::bad_alloc"));
  // Unlike 30 straight failures, thrown reads leave the queue open.
  EXPECT_FALSE(q->closed());
}

// Rate 10 makes the interval 100 ms; the queue holds one frame, so once it is full the kept frames
// that follow are lost without a log line.
TEST(Capture, FullQueueLosesFramesSilentlyButStillStartsAnInterval) {
  log::CaptureForTest logs;
  Playback pb;
  pb.script->frames = {smallPicture()};
  pb.script->readTime = 2ms;
  pb.install();
  Context ctx;
  auto q = std::make_shared<FrameQueue>(1);
  ASSERT_TRUE(Capture(ctx, 0, 10, 0, 0, q));
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  std::this_thread::sleep_for(350ms);  // frames offered meanwhile are lost
  auto a = q->get(std::stop_token{});
  auto b = q->getFor(std::stop_token{}, 5s);
  ctx.cancel();
  ASSERT_TRUE(a && b.item);
  EXPECT_TRUE(logs.lines().empty());
  // b was read at least one interval after a lost frame, which came after a.
  EXPECT_GE(b.item->Timestamp - a->Timestamp, 200'000'000u);
}

// Rate 0 with a 10 ms read; after cancel the release count must reach one and stay there through a
// further 50 ms.
TEST(Capture, CancellationKeepsTheQueueOpenAndReleasesTheDeviceOnce) {
  Playback pb;
  pb.script->frames = {smallPicture()};
  pb.script->readTime = 10ms;
  pb.install();
  Context ctx;
  auto q = std::make_shared<FrameQueue>(60);
  ASSERT_TRUE(Capture(ctx, 0, 0, 0, 0, q));
  ASSERT_TRUE(eventually([&] { return q->size() > 0; }));
  ctx.cancel();
  ASSERT_TRUE(eventually([&] { return pb.record->releases.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pb.record->releases.load(), 1);
  // Cancellation, unlike the read-failure limit, leaves the queue open.
  EXPECT_FALSE(q->closed());
}

TEST(Throttle, SlowDeviceFillsTwoOrThreePlacesPerFrame) {
  auto src = std::make_shared<FrameQueue>(60);
  auto dst = std::make_shared<FrameQueue>(60);
  Context ctx;
  // Rate 5 ticks every 200 ms; ThrottleFrames must return once ctx is cancelled, which the join
  // below waits for.
  std::jthread t([&] { ThrottleFrames(ctx, src, dst, 5); });
  // Nothing held yet: ticks emit nothing.
  std::this_thread::sleep_for(450ms);
  // The 450 ms sleep spans two ticks with nothing held.
  EXPECT_EQ(dst->size(), 0u);
  for (int k = 0; k < 5; ++k) {  // a device at 2 frames per second
    Frame f;
    f.Guid = Bytes::copyOf(std::string(16, static_cast<char>('a' + k)));
    f.Timestamp = static_cast<std::uint64_t>(k);
    src->put(std::move(f));
    std::this_thread::sleep_for(500ms);
  }
  ctx.cancel();
  t.join();
  std::map<std::uint64_t, int> places;
  while (dst->size()) places[dst->get()->Timestamp]++;
  // At least four different frames must have reached dst.
  ASSERT_GE(places.size(), 4u);
  // Frames 0 and 4 are left out; each of frames 1 to 3 is newest for 500 ms, during which two or
  // three 200 ms ticks fall (500 / 200 = 2.5).
  for (const auto& [ts, n] : places)
    if (ts > 0 && ts < 4) {
      EXPECT_TRUE(n >= 2 && n <= 3) << "frame " << ts << " filled " << n;
    }
}

TEST(ClipBuilder, CutsOnTicksAndOnCancellation) {
  log::CaptureForTest logs;
  auto frames = std::make_shared<FrameQueue>(60);
  auto out = std::make_shared<ClipQueue>(4);
  Context ctx;
  // Camera 3, a 300 ms window, the camera key as source data and an empty password, which leaves
  // the clips unencrypted.
  std::jthread t([&] { runClipBuilder(ctx, 3, 300ms, "ulmar--cam/3", "", frames, out); });
  // An empty window at the first tick yields nothing.
  std::this_thread::sleep_for(400ms);
  // The 400 ms sleep passes the first 300 ms tick.
  EXPECT_EQ(out->size(), 0u);
  Frame first;
  first.Width = 640;
  first.Height = 480;
  first.ImageType = 16;
  first.Channels = 3;
  std::vector<Bytes> sent;
  for (int k = 0; k < 3; ++k) {
    Frame f = first;
    if (k == 1) f.Width = 320;  // later sizes are not compared
    f.PixelBytes = Bytes::copyOf(std::string(10, static_cast<char>(k)));
    f.Guid = Bytes::copyOf(std::string(16, static_cast<char>(k)));
    f.Timestamp = 100 + static_cast<std::uint64_t>(k);
    sent.push_back(f.PixelBytes);
    frames->put(std::move(f));
  }
  // Not an assertion: the task must still be cancelled and joined.
  EXPECT_TRUE(eventually([&] { return frames->size() == 0; }));
  // Cancelling cuts whatever the window still holds, so every frame sent lands in some clip.
  ctx.cancel();
  t.join();
  ASSERT_GE(out->size(), 1u);
  std::vector<Bytes> pixels;
  std::size_t guids = 0, stamps = 0;
  // Closing out lets get return empty once drained instead of blocking.
  out->close();
  while (auto c = out->get()) {
    // Clips with no frames are passed over; the checks cover only clips that hold pixels.
    if (c->PixelMats.empty()) continue;
    // Size and type come from the window's first frame, so the 320-wide frame does not change
    // them.
    EXPECT_EQ(c->Width, 640u);
    EXPECT_EQ(c->Height, 480u);
    EXPECT_EQ(c->Types, 16);
    EXPECT_EQ(c->SourceData, "ulmar--cam/3");
    EXPECT_TRUE(c->Salt.empty());
    EXPECT_EQ(c->PBKDF2Iter, 0);
    EXPECT_TRUE(c->Detections.empty());
    EXPECT_TRUE(c->Comparisons.empty());
    pixels.insert(pixels.end(), c->PixelMats.begin(), c->PixelMats.end());
    guids += c->Guids.size();
    stamps += c->Timestamps.size();
  }
  EXPECT_EQ(pixels, sent);
  // Pointer equality shows the clip holds the frames' own buffers rather than copies.
  EXPECT_EQ(pixels[0].data(), sent[0].data());  // the frames' own bytes
  EXPECT_EQ(guids, 3u);
  EXPECT_EQ(stamps, 3u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ClipBuilder, FullQueueDropsTheClipWithItsLine) {
  log::CaptureForTest logs;
  auto frames = std::make_shared<FrameQueue>(60);
  auto out = std::make_shared<ClipQueue>(4);
  // Four clips fill the capacity-4 queue, so no clip cut later can be queued.
  for (int k = 0; k < 4; ++k) out->put(Clip{});
  Frame f;
  f.Width = f.Height = 1;
  f.Channels = 1;
  // Fifty copies of a 1x1 single-channel frame.
  for (int k = 0; k < 50; ++k) frames->put(f);
  Context ctx;
  ctx.cancel();
  // Runs on this thread and returns at once, because ctx is already cancelled.
  runClipBuilder(ctx, 3, 10s, "k", "", frames, out);
  // Cancelled before it took a frame: the window is empty and nothing is cut.
  EXPECT_TRUE(logs.lines().empty());

  Context ctx2;
  // The 10 s window never ticks here, so the only cut is the one on cancellation, and it holds all
  // 50 frames.
  std::jthread t([&] { runClipBuilder(ctx2, 3, 10s, "k", "", frames, out); });
  // Not an assertion: the task must still be cancelled and joined.
  EXPECT_TRUE(eventually([&] { return frames->size() == 0; }));
  ctx2.cancel();
  t.join();
  // Exactly one line, naming the 50 frames of the dropped clip.
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("Camera 3: outbound queue full, dropping clip (50 frames)"));
}

TEST(ClipBuilder, EncryptsWithTheDefaultIterationCount) {
  // A low iteration count keeps key derivation quick; the last line of the test restores 600000
  // for later tests.
  SetDefaultPBKDF2Iter(1000);
  auto frames = std::make_shared<FrameQueue>(60);
  auto out = std::make_shared<ClipQueue>(4);
  std::vector<Bytes> plain;
  for (int k = 0; k < 3; ++k) {
    Frame f;
    f.Width = 4;
    f.Height = 2;
    f.Channels = 3;
    f.ImageType = 16;
    f.PixelBytes = Bytes::copyOf(std::string(24, static_cast<char>(k + 1)));
    f.Guid = Bytes::copyOf(std::string(16, 'g'));
    plain.push_back(f.PixelBytes);
    frames->put(std::move(f));
  }
  Context ctx;
  // Camera 0 with the password secret; the 10 s window leaves cancellation as the only cut.
  std::jthread t([&] { runClipBuilder(ctx, 0, 10s, "k", "secret", frames, out); });
  // Not an assertion: the task must still be cancelled and joined.
  EXPECT_TRUE(eventually([&] { return frames->size() == 0; }));
  ctx.cancel();
  t.join();
  auto c = out->get();
  ASSERT_TRUE(c);
  // A non-empty password gives a 16-byte salt and the default iteration count set above.
  EXPECT_EQ(c->Salt.size(), 16u);
  EXPECT_EQ(c->PBKDF2Iter, 1000);
  // Each 24-byte mat grows by 28 bytes when encrypted.
  for (std::size_t i = 0; i < c->PixelMats.size(); ++i) EXPECT_EQ(c->PixelMats[i].size(), 24u + 28u);
  // Decrypt works on the clip in place, after which its mats equal the plain copies.
  ASSERT_TRUE(Decrypt(*c, "secret"));
  EXPECT_EQ(c->PixelMats, plain);
  // The frames kept their plain bytes.
  EXPECT_EQ(plain[0][0], 1);
  SetDefaultPBKDF2Iter(600000);
}

TEST(Scan, ProbesTheStepsOfTheRangeExceptExcluded) {
  struct Case {
    std::int64_t min, max, skip;
    std::set<std::int64_t> exclude;
    std::set<std::int64_t> probed;
  };
  // A step of 0 or below acts as 1, indices below zero are never opened, and near the top of int64
  // the scan stops at INT64_MAX - 1 rather than stepping past the maximum.
  const Case cases[] = {
      {0, 10, 3, {}, {0, 3, 6, 9}},
      {1, 10, 3, {}, {1, 4, 7, 10}},
      {5, 5, 3, {}, {5}},
      {0, 10, 3, {3, 9}, {0, 6}},
      {0, 4, 0, {}, {0, 1, 2, 3, 4}},
      {0, 2, -2, {1}, {0, 2}},
      {-6, -1, 1, {}, {}},  // negative indices touch no device
      {INT64_MAX - 4, INT64_MAX, 3, {}, {INT64_MAX - 4, INT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::set<std::int64_t> probed;
    // The opener locks its own mutex, so the record stays consistent if probes run on several
    // threads; it opens nothing, so every scan fails.
    setDeviceOpener([&](std::int64_t i) -> std::unique_ptr<CaptureDevice> {
      std::lock_guard lk(mu);
      probed.insert(i);
      return nullptr;
    });
    auto r = ScanSkipExcluding(c.min, c.max, c.skip, c.exclude);
    setDeviceOpener({});
    ASSERT_FALSE(r);
    EXPECT_EQ(probed, c.probed) << c.min << ".." << c.max;
    // The error names the range exactly as given.
    EXPECT_EQ(r.error().message(), fmt::format("no cameras found in range [{}, {}]", c.min, c.max));
  }
  // A minimum above the maximum fails with its own message.
  auto empty = scanRange(5, 4, 3, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty range [5, 4]");
}

TEST(Scan, FindsDevicesWithAWidthAndReleasesEveryProbe) {
  Playback pb;
  // install is replaced straight away by the opener below, so opened stays 0 and the destructor
  // has nothing to wait for.
  pb.install({3, 6});
  auto noWidth = std::make_shared<PlaybackScript>();
  noWidth->frameWidth = 0;
  auto rec = std::make_shared<PlaybackRecord>();
  setDeviceOpener([&](std::int64_t i) -> std::unique_ptr<CaptureDevice> {
    if (i == 3) return std::make_unique<PlaybackDevice>(pb.script, pb.record);
    // Index 6 opens but reports a frame width of 0, so it is not counted as a camera.
    if (i == 6) return std::make_unique<PlaybackDevice>(noWidth, rec);
    return nullptr;
  });
  auto r = scanRange(0, 9, 3, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::int64_t>{3});
  // Each probed device is released once, found or not.
  EXPECT_EQ(pb.record->releases.load(), 1);
  EXPECT_EQ(rec->releases.load(), 1);
  EXPECT_EQ(pb.record->reads.load(), 0u);  // a probe reads no frame
}

TEST(Pipeline, DeviceThatDoesNotOpenReturnsAtOnceWithOneLine) {
  log::CaptureForTest logs;
  Playback pb;
  pb.install({});
  // With no device at index 4, hollinera logs one line, the capture error prefixed with the camera
  // number, and returns without being cancelled.
  hollinera(Context{}, 4, CameraSettings{"127.0.0.1:1", 1s, "ulmar", "cam", "", 5, 0, 0});
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("Camera 4: capture device 4: Error opening device: 4"));
}

TEST(Pipeline, SendsClipsWithTheCameraKeyAndTheLastOneOnCancellation) {
  // Sets the token for the whole process, so the sender below and the receiver use the same one.
  SetAuthToken("pipeline-test-token");
  Receiver rx;
  log::CaptureForTest logs;
  Playback pb;
  pb.script->frames = shiftedFrames(smallPicture(), 4, 8);
  pb.script->readTime = 20ms;
  pb.install({2});
  Context ctx;
  // A 500 ms window at rate 10 over a device read every 20 ms; the expected source key combines
  // ulmar, cam and index 2 as ulmar--cam/2.
  std::jthread t([&] { hollinera(ctx, 2, CameraSettings{rx.addr(), 500ms, "ulmar", "cam", "", 10, 0, 0}); });
  // Not an assertion: the task must still be cancelled and joined.
  EXPECT_TRUE(eventually([&] { return rx.clips().size() >= 2; }));
  std::this_thread::sleep_for(250ms);  // half a window, so the last cut has frames
  ctx.cancel();
  t.join();
  // The receiver may still be taking in the last clip when the sender is done.
  ASSERT_TRUE(eventually([&] { return rx.clips().size() >= 3; }));
  // The read loop finishes its last read on its own; it must be gone before the test ends.
  ASSERT_TRUE(eventually([&] { return pb.record->releases.load() == 1; }));
  const auto clips = rx.clips();  // at least two on ticks and the last on cancellation
  for (const auto& c : clips) {
    EXPECT_EQ(c.SourceData, "ulmar--cam/2");
    // Pixel mats, guids and timestamps stay in step in every clip.
    EXPECT_EQ(c.PixelMats.size(), c.Guids.size());
    EXPECT_EQ(c.PixelMats.size(), c.Timestamps.size());
    EXPECT_EQ(c.Width, 64u);
  }
  EXPECT_TRUE(logs.contains("Camera 2: started"));
  // The last send line must match the frame count of the last clip received.
  EXPECT_TRUE(logs.contains(fmt::format("Camera 2: sent clip with {} frames to {}", clips.back().PixelMats.size(), rx.addr())));
}

TEST(Pipeline, EndsWhenItsStreamEnds) {
  log::CaptureForTest logs;
  Playback pb;
  pb.script->frames = {smallPicture()};
  // Reads from index 3 on fail, so after three good reads the loop reaches 30 straight failures
  // and closes the stream.
  pb.script->failRead = [](std::size_t n) { return n >= 3; };
  pb.install({1});
  const auto start = std::chrono::steady_clock::now();
  // The context is never cancelled; hollinera must return because the stream closed, well inside
  // the 10 s window.
  hollinera(Context{}, 1, CameraSettings{"127.0.0.1:1", 10s, "ulmar", "cam", "", 5, 0, 0});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(logs.contains("capture device 1: 30 consecutive read failures, closing stream"));
}

TEST(CameraTable, DeviceThatProbesButDoesNotOpenIsProbedAgain) {
  log::CaptureForTest logs;
  std::atomic<int> probes{0};
  // Index 0 answers a probe (first open) but fails the pipeline's open (second), every time.
  std::atomic<int> opens{0};
  auto script = std::make_shared<PlaybackScript>();
  auto rec = std::make_shared<PlaybackRecord>();
  setDeviceOpener([&](std::int64_t i) -> std::unique_ptr<CaptureDevice> {
    if (i != 0) return nullptr;
    // Even-numbered opens succeed and odd ones fail, so each probe is followed by a failing
    // pipeline open.
    if (opens++ % 2 == 0) {
      ++probes;
      return std::make_unique<PlaybackDevice>(script, rec);
    }
    return nullptr;
  });
  auto table = std::make_shared<CameraTable>();
  Context root;
  // rescanLoop starts with one count already on rebalanceWg; after cancel the test waits on it and
  // then on wg before joining the loop.
  table->rebalanceWg.add(1);
  std::thread loop(rescanLoop, root, table, 200ms, ScanSettings{0, 0, CameraSettings{"127.0.0.1:1", 1s, "u", "c", "", 5, 0, 0}});
  // Not an assertion: the task must still be cancelled and joined.
  EXPECT_TRUE(eventually([&] { return probes.load() >= 3; }));
  root.cancel();
  table->rebalanceWg.wait();
  table->wg.wait();
  loop.join();
  setDeviceOpener({});
  const auto lines = logs.lines();
  // After the failed pipeline the camera is stopped and leaves the table, so the next rescan
  // connects it again.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Camera 0: connected");
  EXPECT_EQ(lines[1], "Camera 0: capture device 0: Error opening device: 0");
  EXPECT_EQ(lines[2], "Camera 0: stopped");
  EXPECT_EQ(lines[3], "Camera 0: connected");
  EXPECT_TRUE(table->cameras.empty());
}

TEST(CameraTable, RunningCamerasAreNotProbedAndLeaveTheTableWhenCancelled) {
  Playback pb;
  pb.script->frames = {smallPicture()};
  pb.script->readTime = 20ms;
  std::mutex mu;
  std::map<std::int64_t, int> opens;
  setDeviceOpener([&](std::int64_t i) -> std::unique_ptr<CaptureDevice> {
    {
      std::lock_guard lk(mu);
      opens[i]++;
    }
    if (i == 0 || i == 3) return std::make_unique<PlaybackDevice>(pb.script, pb.record);
    return nullptr;
  });
  auto table = std::make_shared<CameraTable>();
  Context root;
  table->rebalanceWg.add(1);
  // Rescans every 100 ms; devices exist only at indices 0 and 3.
  std::thread loop(rescanLoop, root, table, 100ms, ScanSettings{0, 6, CameraSettings{"127.0.0.1:1", 10s, "u", "c", "", 5, 0, 0}});
  // About six rescans fit in 600 ms; by then both cameras must be in the table, read under
  // camerasMu.
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard lk(table->camerasMu);
    EXPECT_EQ(table->cameras.size(), 2u);
  }
  root.cancel();
  table->rebalanceWg.wait();
  table->wg.wait();
  loop.join();
  setDeviceOpener({});
  // Two probes and two pipelines, each released once, the read loops after their last read.
  EXPECT_TRUE(eventually([&] { return pb.record->releases.load() == 4; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(opens[0], 2);  // one probe, one pipeline open
  EXPECT_EQ(opens[3], 2);
  EXPECT_GE(opens[6], 3);  // a free index is probed at every rescan
  // Cancelling removes every camera from the table.
  EXPECT_TRUE(table->cameras.empty());
}
