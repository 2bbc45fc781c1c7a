// The HTTPS service in process: its shutdown and its failures as values.
#include "pellam/https.h"

#include <cstdlib>
#include <future>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/picture.h"
#include "pellam/picture_count.h"
#include "platform/log.h"
#include "tests/pellam/harness.h"
#include "tests/support/pending.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace pellamtest;

namespace {

// serveHTTPS with the certificate in dir on a free loopback port, on a thread of its own; the
// stop ends it, also when the test ends early. What the service's thread sets lives as long
// as that thread.
class Service {
 public:
  Service(const Node& node, const std::string& dir)
      : serving_(ready_.get_future()),
        call_(
            [this, &node, dir] {
              // The bound-port callback runs on the service's thread. It sets began_ first so that
              // the fallback after serveHTTPS returns does not set the promise a second time,
              // which std::promise refuses with an exception.
              HTTPSOptions o{"127.0.0.1:0", dir + "/cert.pem", dir + "/key.pem", [this](int port) {
                               began_ = true;
                               ready_.set_value(port);
                             }};
              auto r = serveHTTPS(stop_.get_token(), node, o);
              // When serveHTTPS returns without ever calling the callback, for instance because it
              // could not listen, this sets the promise to 0. port() then returns 0 at once
              // instead of waiting out its 30 seconds.
              if (!began_) ready_.set_value(0);
              return r;
            },
            [this] { stop_.request_stop(); }) {}

  // The bound port, or 0 when the service did not begin serving.
  int port() { return serving_.wait_for(30s) == std::future_status::ready ? serving_.get() : 0; }
  // Only requests the stop; the result below reports when serveHTTPS has actually returned.
  void stop() { stop_.request_stop(); }
  // The Result from the thread's serveHTTPS call, waited for at most limit.
  Result<> result(std::chrono::milliseconds limit) { return call_.get(limit); }

 private:
  // Declaration order matters: stop_, began_ and ready_ exist before serving_ takes the future and
  // before call_ starts the thread that uses all three.
  std::stop_source stop_;
  bool began_ = false;  // on the service's thread only
  std::promise<int> ready_;
  std::future<int> serving_;
  ulmar::testing::Pending<Result<>> call_;
};

}  // namespace

// Stops the service while two curl viewers are streaming and one raw TCP connection sits idle. The
// stop must end all three within the time limits, and afterwards the port must no longer accept
// connections.
TEST(ServeHTTPS, ShutdownClosesListenerAndEveryConnection) {
  log::CaptureForTest capture;
  const std::string dir = makeTempDir();
  ASSERT_TRUE(makeCertificate(dir));
  Node node;
  // The camera key must be registered for /stream/a--b/0 to be served; the offline JPEG gives the
  // stream something to send.
  node.cameraUsers["a--b/0"] = "a";
  node.offlineJPEG = generateOfflineJPEG(offlineWidth, offlineHeight);
  Service server(node, dir);
  const int port = server.port();
  ASSERT_NE(port, 0) << "the service did not start";
  const std::string url = fmt::format("https://127.0.0.1:{}/stream/a--b/0", port);
  // Two viewers and one idle connection that never sends a request.
  std::vector<int> status(2, -1);
  std::vector<std::jthread> viewers;
  // Each curl viewer has a 60-second limit. Exit status 28 is curl's own timeout, so it would mean
  // the server left that stream open.
  for (int i = 0; i < 2; ++i)
    viewers.emplace_back([&, i] {
      status[static_cast<std::size_t>(i)] =
          run(fmt::format("curl -s --noproxy '*' -k --max-time 60 -o /dev/null {}", url)).status;
    });
  auto idle = dialTcp(fmt::format("127.0.0.1:{}", port), 5s);
  ASSERT_TRUE(idle);
  // Stopping only after both connects are logged makes the stop hit streams that are in progress,
  // not connections still being set up.
  ASSERT_TRUE(waitFor([&] {
    std::size_t n = 0;
    for (const auto& l : capture.lines()) n += l.starts_with("Client connected to stream: a--b/0 from 127.0.0.1:");
    return n == 2;
  }));
  // t0 is taken before stop(), so the elapsed-time check covers the shutdown and the curl
  // processes exiting.
  const auto t0 = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_TRUE(server.result(20s));
  for (auto& t : viewers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  for (int s : status) EXPECT_NE(s, 28) << "a viewer ran into its own time limit: the server did not close it";
  std::uint8_t b[8];
  // The deadline bounds the read. A failure other than the deadline shows the server closed the
  // idle connection.
  ASSERT_TRUE((*idle)->setReadDeadline(std::chrono::steady_clock::now() + 10s));
  auto r = (*idle)->read(b);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  // Once shutdown has finished, the listener is gone and a fresh dial must fail.
  EXPECT_FALSE(dialTcp(fmt::format("127.0.0.1:{}", port), 2s));
  std::filesystem::remove_all(dir);
}

// Each bad option must make serveHTTPS return an error value whose message starts with the case's
// prefix. The cases are no file paths, a missing key file, the key given as the certificate, an
// address already in use, and an address with no port.
TEST(ServeHTTPS, FailuresAreReturned) {
  const std::string dir = makeTempDir();
  ASSERT_TRUE(makeCertificate(dir));
  Node node;
  struct Case {
    std::string addr, cert, key, want;
  };
  // taken stays open until the test ends, so the listen in the fourth case finds its port busy.
  auto taken = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string takenAddr = (*taken)->addr();
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "", "", "open : "},
      {"127.0.0.1:0", dir + "/cert.pem", dir + "/nokey.pem", "open " + dir + "/nokey.pem: "},
      {"127.0.0.1:0", dir + "/key.pem", dir + "/key.pem", "tls: "},
      {takenAddr, dir + "/cert.pem", dir + "/key.pem", "listen tcp " + takenAddr + ": "},
      {"no-port", dir + "/cert.pem", dir + "/key.pem", "listen tcp no-port: "},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    // The stop is never requested and no port callback is given, so each call must end on its own
    // failure.
    auto r = serveHTTPS(stop.get_token(), node, HTTPSOptions{c.addr, c.cert, c.key, {}});
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
  }
  std::filesystem::remove_all(dir);
}

// Sends 20 connections of random bytes, the first one a plain-text HTTP request, to the TLS port.
// A real HTTPS request afterwards must still get OK, and the service must stop cleanly.
TEST(ServeHTTPS, GarbageAndPlainHTTPDoNotHurtTheServer) {
  log::CaptureForTest capture;
  const std::string dir = makeTempDir();
  ASSERT_TRUE(makeCertificate(dir));
  Node node;
  Service server(node, dir);
  const int port = server.port();
  ASSERT_NE(port, 0) << "the service did not start";
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  // The fixed seed makes the junk reproducible; each connection gets 1 to 5000 bytes.
  std::mt19937 rng(99);
  for (int i = 0; i < 20; ++i) {
    auto c = dialTcp(addr, 5s);
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> junk(1 + rng() % 5000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // The first connection sends readable HTTP instead of junk, checking that plain HTTP is
    // refused like any other non-TLS input.
    if (i == 0) {
      const std::string plain = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
      junk.assign(plain.begin(), plain.end());
    }
    (void)(*c)->write(junk);
    (*c)->close();
  }
  const auto r = run(fmt::format("curl -s --noproxy '*' -k https://{}/health", addr));
  EXPECT_EQ(r.out, "OK");
  EXPECT_TRUE(waitFor([&] {
    std::size_t n = 0;
    // At least one logged handshake error shows the junk reached the TLS layer rather than being
    // dropped earlier.
    for (const auto& l : capture.lines()) n += l.starts_with("http: TLS handshake error from 127.0.0.1:");
    return n >= 1;
  }));
  server.stop();
  EXPECT_TRUE(server.result(30s));
  std::filesystem::remove_all(dir);
}

namespace {

// A node served in process on a loopback port of its own until the end of the scope.
struct ServedNode {
  // If the certificate cannot be made, service stays empty and port stays 0, which the tests
  // assert on.
  explicit ServedNode(const Node& node) : dir(makeTempDir()) {
    if (!makeCertificate(dir)) return;
    service.emplace(node, dir);
    port = service->port();
  }
  ~ServedNode() {
    // The service is destroyed before its certificate directory is removed.
    service.reset();
    std::filesystem::remove_all(dir);
  }
  // The body that one viewer of key receives in about the given seconds.
  std::string watch(const std::string& key, double seconds) const {
    // curl's --max-time ends the viewer after the given seconds; the body is whatever arrived
    // until then.
    return run(fmt::format("curl -s --noproxy '*' -k --max-time {} https://127.0.0.1:{}/stream/{}", seconds, port, key)).out;
  }

  std::string dir;
  std::optional<Service> service;
  int port = 0;
};

std::vector<std::uint8_t> gradient(std::size_t w, std::size_t h, std::size_t channels) {
  std::vector<std::uint8_t> px(w * h * channels);
  // Produces a fixed pattern of values 0 to 250, with the row index added so rows differ. For
  // example, with w=4 and channels=1, i=5 gives (35 + 1) % 251 = 36.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7 + i / (w * channels)) % 251);
  return px;
}

}  // namespace

// For each frame shape, five viewers watch for 1.5 s at the same time. Every multipart part must
// equal the expected JPEG, and picturesMade() must rise by exactly 1 per case: one picture for all
// viewers and ticks. The one-hour TTL keeps the cached frame from expiring during a case.
TEST(StreamPictures, EveryViewerAndTickOfAFrameGetsTheOnePictureMadeOnce) {
  log::CaptureForTest capture;
  Node node;
  node.cameraUsers["a--b/0"] = "a";
  node.cacheTTL = std::chrono::hours(1);
  node.offlineJPEG = generateOfflineJPEG(offlineWidth, offlineHeight);
  ServedNode served(node);
  ASSERT_NE(served.port, 0);
  struct Case {
    std::string name;
    std::uint64_t width, height;
    std::int64_t channels;
    std::string line;  // logged on every tick when the frame cannot be shown
  };
  const std::vector<Case> cases = {
      {"colour", 320, 240, 3, ""},
      {"grey", 64, 48, 1, ""},
      {"two channels", 4, 4, 2, "frameToImage error (a--b/0): unsupported channel count 2"},
      {"too wide to encode", 70000, 1, 1, "encodeJPEG error (a--b/0): "},
  };
  for (const auto& c : cases) {
    // The buffer size is width*height*|channels|, e.g. 320*240*3 = 230400 bytes for the colour
    // case.
    const auto f = node.cache.store("a--b/0", Bytes(gradient(c.width, c.height, static_cast<std::size_t>(std::abs(c.channels)))),
                                    c.width, c.height, c.channels, 1);
    // The expected picture is the offline JPEG unless the frame converts and encodes; in that case
    // it is the test's own encoding of the same frame.
    std::string want = node.offlineJPEG.str();
    if (c.line.empty()) {
      auto img = frameToImage(*f);
      ASSERT_TRUE(img) << c.name;
      auto jpeg = encodeJPEG(*img);
      ASSERT_TRUE(jpeg) << c.name;
      want.assign(jpeg->begin(), jpeg->end());
    }
    // Clearing the capture makes the line count below cover this case only.
    capture.clear();
    const std::uint64_t before = picturesMade();
    std::vector<std::string> bodies(5);
    std::vector<std::thread> viewers;
    for (auto& body : bodies) viewers.emplace_back([&] { body = served.watch("a--b/0", 1.5); });
    for (auto& t : viewers) t.join();
    std::size_t parts = 0;
    for (const auto& body : bodies) {
      const auto got = parseParts(body);
      // At least 3 parts in 1.5 s shows the stream keeps ticking.
      EXPECT_GE(got.size(), 3u) << c.name;
      for (const auto& part : got) EXPECT_TRUE(part.jpeg == want) << c.name << ": a part differs from the frame's picture";
      parts += got.size();
    }
    EXPECT_EQ(picturesMade() - before, 1u) << c.name;
    if (!c.line.empty()) {
      std::size_t lines = 0;
      for (const auto& l : capture.lines()) lines += l.starts_with(c.line);
      // A frame that cannot be shown logs its line on every tick, so the total number of lines is
      // at least the number of parts sent.
      EXPECT_GE(lines, parts) << c.name << ": one line per tick";
    }
  }
}
