#include "pellam/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/parts.h"
#include "pellam/picture.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;

TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/a/../health", "/health"},
      {"/../../health", "/health"},
      {"/stream//a--b/0", "/stream/a--b/0"},
      {"/stream/a/./b/", "/stream/a/b/"},
      {"/stream/..", "/"},
      {"/stream/../", "/"},
      {"/a/b/c/../..", "/a"},
      {"/...", "/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Route, Table) {
  struct Case {
    std::string target;
    Route::Kind kind;
    std::string key;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/health", Route::Health, "", ""},
      {"/health?x=1", Route::Health, "", ""},
      {"/health/", Route::NotFound, "", ""},
      {"/stream", Route::Redirect, "", "/stream/"},
      {"/stream?a=b", Route::Redirect, "", "/stream/?a=b"},
      {"/stream?", Route::Redirect, "", "/stream/"},
      {"/stream/", Route::Stream, "", ""},
      {"/stream/a--b/0", Route::Stream, "a--b/0", ""},
      {"/stream/a--b%2F0", Route::Stream, "a--b/0", ""},
      {"/stream/a--b%2f0?t=1", Route::Stream, "a--b/0", ""},
      {"/stream/%20sp--x/1", Route::Stream, " sp--x/1", ""},
      {"/stream/a+b--c/0", Route::Stream, "a+b--c/0", ""},
      {"/stream/%3F--q/0", Route::Stream, "?--q/0", ""},
      {"/stream//a--b/0?k=v", Route::Redirect, "", "/stream/a--b/0?k=v"},
      {"/x/../stream/a%20b--c/0", Route::Redirect, "", "/stream/a%20b--c/0"},
      {"/stream/a--b%2F..%2F0", Route::Redirect, "", "/stream/0"},
      {"/stream/%zz", Route::BadRequest, "", ""},
      {"/stream/%4", Route::BadRequest, "", ""},
      {"*", Route::BadRequest, "", ""},
      {"", Route::BadRequest, "", ""},
      {"https://127.0.0.1:8443/health", Route::Health, "", ""},
      {"http://host/stream/k--c/2", Route::Stream, "k--c/2", ""},
      {"https://host", Route::Redirect, "", "/"},
      {"/", Route::NotFound, "", ""},
      {"/streamx", Route::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    const Route r = route(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    if (c.kind == Route::Stream) {
      EXPECT_EQ(r.key, c.key) << c.target;
    }
    if (c.kind == Route::Redirect) {
      EXPECT_EQ(r.location, c.location) << c.target;
    }
  }
}

TEST(Parts, HeadOfAPart) {
  EXPECT_EQ(partHead(1826), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1826\r\n\r\n");
  EXPECT_EQ(partTail, "\r\n");
  EXPECT_EQ(streamResponseHead,
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nConnection: close\r\n\r\n");
}

TEST(Parts, AWholePartIsHeadPictureAndTail) {
  const std::string jpeg = "\xFF\xD8 picture \xFF\xD9";
  const Bytes part = streamPart(Bytes::copyOf(jpeg));
  EXPECT_EQ(part.str(), partHead(jpeg.size()) + jpeg + std::string(partTail));
  EXPECT_EQ(streamPart(Bytes()).str(), partHead(0) + std::string(partTail));

  // A made picture's JPEG is the part's own bytes, not a second copy.
  CachedFrame f;
  f.PixelBytes = Bytes(std::vector<std::uint8_t>(8 * 8 * 3, 100));
  f.Width = 8;
  f.Height = 8;
  f.Channels = 3;
  FramePicture::Outcome o = makePicture(f);
  ASSERT_EQ(o.step, FramePicture::Step::Made);
  const std::string head = partHead(o.jpeg.size());
  ASSERT_EQ(o.part.size(), head.size() + o.jpeg.size() + partTail.size());
  EXPECT_EQ(o.part.view().substr(0, head.size()), head);
  EXPECT_EQ(o.jpeg.data(), o.part.data() + head.size());
  EXPECT_EQ(o.part.view().substr(head.size() + o.jpeg.size()), partTail);
}

TEST(Parts, PictureForTickChoosesFreshFrameOrOffline) {
  log::CaptureForTest capture;
  Node node;
  node.offlineJPEG = Bytes::copyOf("offline");
  node.cacheTTL = 30s;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(pictureForTick(node, "none", now).str(), "offline");

  auto f = node.cache.store("k", Bytes(std::vector<std::uint8_t>(8 * 8 * 3, 100)), 8, 8, 3, 1);
  Bytes fresh = pictureForTick(node, "k", f->Updated.mono + 30s);
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(fresh[0], 0xFF);
  EXPECT_EQ(fresh[1], 0xD8);
  EXPECT_EQ(pictureForTick(node, "k", f->Updated.mono + 30s + 1ns).str(), "offline");
  node.cacheTTL = -1ns;
  EXPECT_EQ(pictureForTick(node, "k", f->Updated.mono).str(), "offline");
  EXPECT_TRUE(capture.lines().empty());

  node.cacheTTL = 30s;
  node.cache.store("bad", Bytes(std::vector<std::uint8_t>(8)), 2, 2, 2, 1);
  EXPECT_EQ(pictureForTick(node, "bad", std::chrono::steady_clock::now()).str(), "offline");
  node.cache.store("empty", Bytes(), 4, 4, 3, 1);
  EXPECT_EQ(pictureForTick(node, "empty", std::chrono::steady_clock::now()).str(), "offline");
  node.cache.store("wide", Bytes(std::vector<std::uint8_t>(70000)), 70000, 1, 1, 1);
  EXPECT_EQ(pictureForTick(node, "wide", std::chrono::steady_clock::now()).str(), "offline");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "frameToImage error (bad): unsupported channel count 2");
  EXPECT_EQ(lines[1], "frameToImage error (empty): short buffer: have 0 want 48");
  EXPECT_THAT(lines[2], ::testing::StartsWith("encodeJPEG error (wide): "));

  // Without an offline picture a tick has nothing to send.
  node.offlineJPEG = Bytes();
  EXPECT_TRUE(pictureForTick(node, "none", now).empty());
}
