// The HTTPS service of the running pellam executable, driven with curl.
#include <algorithm>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "encoding/encoder.h"
#include "tests/pellam/harness.h"
#include "tests/support/proc_status.h"

using namespace pellamtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Status line and headers of a plain request, and its body.
struct Answer {
  // Raw header text that curl wrote with -D; after followed redirects it holds each response's
  // head in turn.
  std::string head;
  std::string body;
  // Stays 0 when the last head has no status line, as when curl never got an answer.
  int status = 0;
};

// The head file is named by this test process's id, so each fetch overwrites the one before, and
// only the current request's head is read back.
Answer fetch(const Pellam& p, const std::string& args) {
  const std::string headPath = p.path(fmt::format("head-{}.txt", ::getpid()));
  auto r = p.curl(fmt::format("--max-time 10 -D {} {}", headPath, args));
  Answer a;
  a.head = fileText(headPath);
  a.body = r.out;
  // After followed redirects the last head counts.
  const std::size_t last = a.head.rfind("HTTP/");
  std::smatch m;
  // Empty when no "HTTP/" was seen, so the regex finds nothing and status stays 0.
  const std::string lastHead = last == std::string::npos ? std::string() : a.head.substr(last);
  // Takes the code from the last head's status line: "HTTP/1.1 307 Temporary Redirect" gives 307,
  // and "HTTP/2 200" also matches since the version is [0-9.]+.
  if (std::regex_search(lastHead, m, std::regex("^HTTP/[0-9.]+ ([0-9]+)"))) a.status = std::stoi(m[1]);
  return a;
}

// About `seconds` of a stream: the response head and the whole parts received.
struct Streamed {
  std::string head;
  std::string body;
  std::vector<Part> parts;
  double firstByte = 0;  // seconds from the request sent to the first response byte
};

// Watches for about `seconds` after the connection is up; connecting gets 2 s more, since a
// loaded machine can take that long for curl's start and the TLS handshake.
Streamed watch(const Pellam& p, const std::string& path, double seconds) {
  seconds += 2;
  Streamed s;
  // Each call writes its own randomly named body file, so viewers watched from several threads at
  // once do not write to one fixed path.
  const std::string bodyPath = p.path(fmt::format("body-{}.bin", std::rand()));
  const std::string headPath = bodyPath + ".head";
  // The doubled braces are fmt escapes for curl's -w variables; --max-time ends the never-ending
  // stream, so curl's own status is ignored and the body is whatever arrived by then.
  auto r = p.curl(fmt::format("--max-time {} -D {} -o {} -w '%{{time_pretransfer}} %{{time_starttransfer}}' {}",
                              seconds, headPath, bodyPath, p.url(path)));
  double pre = 0, start = 0;
  std::sscanf(r.out.c_str(), "%lf %lf", &pre, &start);
  // Handshake done to first byte: pre 0.030 and start 0.130 give 0.100; if sscanf reads nothing,
  // both stay 0 and so does firstByte.
  s.firstByte = start - pre;
  s.head = fileText(headPath);
  s.body = fileText(bodyPath);
  // The cut made by --max-time usually leaves a partial last part, which parseParts drops.
  s.parts = parseParts(s.body);
  return s;
}

// The exact head every stream must send, byte for byte, including the blank line that ends it.
const std::string streamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Connection: close\r\n"
    "\r\n";

// Reads the offline picture's size from the node's own log; 0 when the line is absent, which the
// callers assert against.
std::size_t offlineSize(const Pellam& p) {
  std::smatch m;
  const std::string log = p.log();
  if (std::regex_search(log, m, std::regex("Generated offline JPEG: ([0-9]+) bytes"))) return std::stoul(m[1]);
  return 0;
}

// Red, green and blue at the centre of a JPEG.
std::array<int, 3> centreOf(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, ss = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  // A body that is not a JPEG gives -1 for each channel, which fails every closeness check below.
  if (tjDecompressHeader3(h, data, jpeg.size(), &w, &ht, &ss, &cs) != 0) {
    tjDestroy(h);
    return {-1, -1, -1};
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * ht * 3);
  // Pitch 0 means rows of w * 3 bytes, matching the buffer sized above.
  tjDecompress2(h, data, jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0);
  tjDestroy(h);
  // Byte offset of the middle pixel: for 160 x 120, (60 * 160 + 80) * 3 = 29040.
  const std::size_t at = (static_cast<std::size_t>(ht / 2) * w + w / 2) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// User and system time that process pid has spent so far.
double cpuSeconds(pid_t pid) {
  const std::vector<std::string> fields = ulmar::testing::statFields(pid);
  if (fields.size() < 15) return 0;
  // Fields 13 and 14 of /proc/pid/stat are user and system time in clock ticks: 250 + 50 ticks at
  // 100 per second give 3.0 s; fewer than 15 fields give 0.
  return (std::stod(fields[13]) + std::stod(fields[14])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class HttpTest : public ::testing::Test {
 protected:
  // Each test gets its own node with the two registered cameras on free ports; startServing fails
  // the test if /health never answers.
  void SetUp() override {
    p.configure(cameras);
    p.startServing();
  }
  Pellam p;
};

}  // namespace

TEST_F(HttpTest, HealthAnswersOKForAnyMethod) {
  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    Answer a = fetch(p, "-X " + method + " " + p.url("/health"));
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, "OK") << method;
  }
  Answer withBody = fetch(p, "--data-binary hello " + p.url("/health"));
  EXPECT_EQ(withBody.status, 200);
  EXPECT_EQ(withBody.body, "OK");
  // -I sends HEAD: the length of "OK" is still announced, and curl writes the head itself to
  // standard output, so the body ends with the blank line.
  Answer head = fetch(p, "-I " + p.url("/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.head, HasSubstr("\r\nContent-Length: 2\r\n"));
  EXPECT_THAT(head.body, ::testing::EndsWith("\r\n\r\n"));
}

TEST_F(HttpTest, RouterAnswersTable) {
  struct Case {
    std::string path;
    int status;
    std::string body;       // exact, for plain answers
    std::string location;   // for redirects
  };
  // Unclean paths are answered with a 307 to the cleaned path, keeping the query; matching is
  // exact in case and trailing slash; a bad escape such as %zz gives 400, and only its status is
  // checked.
  const std::vector<Case> cases = {
      {"/health/", 404, "404 page not found\n", ""},
      {"/", 404, "404 page not found\n", ""},
      {"/healthz", 404, "404 page not found\n", ""},
      {"/HEALTH", 404, "404 page not found\n", ""},
      {"/streams/x", 404, "404 page not found\n", ""},
      {"/stream/", 400, "Missing camera ID\n", ""},
      {"/stream/nobody--x/0", 404, "Unknown camera\n", ""},
      {"/stream/alice--front/1", 404, "Unknown camera\n", ""},
      {"/stream/Alice--front/0", 404, "Unknown camera\n", ""},
      {"/stream/alice--front/0%20", 404, "Unknown camera\n", ""},
      {"/stream", 307, "", "/stream/"},
      {"/stream?a=1&b=2", 307, "", "/stream/?a=1&b=2"},
      {"//health", 307, "", "/health"},
      {"/./health", 307, "", "/health"},
      {"/stream/../health?x=y", 307, "", "/health?x=y"},
      {"/stream//alice--front/0", 307, "", "/stream/alice--front/0"},
      {"/a/b/../../stream/", 307, "", "/stream/"},
      {"/stream/%zz", 400, "", ""},
  };
  for (const auto& c : cases) {
    // --path-as-is keeps curl from collapsing dots and double slashes itself, so the server sees
    // them; the single quotes keep ? and & from the shell.
    Answer a = fetch(p, "--path-as-is '" + p.url(c.path) + "'");
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.head;
    if (c.status == 307) {
      EXPECT_THAT(a.head, HasSubstr("\r\nLocation: " + c.location + "\r\n")) << c.path;
    } else if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
      EXPECT_THAT(a.head, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n")) << c.path;
      EXPECT_THAT(a.head, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n")) << c.path;
    }
  }
  // Followed, the redirect ends at the handler's answer.
  Answer followed = fetch(p, "-L " + p.url("/stream"));
  EXPECT_EQ(followed.status, 400);
  EXPECT_EQ(followed.body, "Missing camera ID\n");
  // None of these requests reached a stream, so no connection line was logged.
  EXPECT_TRUE(p.log().find("Client connected") == std::string::npos);
}

TEST_F(HttpTest, TLSOneTwoOrLater) {
  EXPECT_EQ(fetch(p, "--tlsv1.2 --tls-max 1.2 " + p.url("/health")).status, 200);
  EXPECT_EQ(fetch(p, "--tlsv1.3 " + p.url("/health")).status, 200);
  // Older versions are refused by the server (the client is told to offer them).
  auto old = p.curl("--tlsv1.0 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0 -o /dev/null " + p.url("/health"));
  EXPECT_NE(old.status, 0);
  // A client that does not trust the certificate gets no answer.
  EXPECT_NE(run(fmt::format("curl -s --noproxy '*' -o /dev/null {}", p.url("/health"))).status, 0);
}

TEST_F(HttpTest, UnregisteredKeyIsNotServedEvenWhenCached) {
  // The ingest caches any key; the HTTP side alone checks that the key belongs to a registered
  // camera.
  ASSERT_EQ(p.ingestSend("-key stranger--x/0"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: stranger--x/0 (size: 9216, ts: "));
  Answer a = fetch(p, p.url("/stream/stranger--x/0"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "Unknown camera\n");
}

TEST_F(HttpTest, CameraWithoutFramesStreamsTheOfflinePicture) {
  // With no frame cached, every part is the same offline JPEG, whose size the node logged and
  // whose centre is a dark grey near 32.
  Streamed s = watch(p, "/stream/alice--front/0", 1.5);
  EXPECT_EQ(s.head, streamHead);
  ASSERT_GE(s.parts.size(), 4u);
  EXPECT_LE(s.parts.size(), 40u);
  const std::size_t offline = offlineSize(p);
  ASSERT_GT(offline, 0u);
  for (const auto& part : s.parts) {
    EXPECT_EQ(part.contentLength, offline);
    EXPECT_EQ(part.jpeg, s.parts[0].jpeg);
  }
  const auto c = centreOf(s.parts[0].jpeg);
  EXPECT_NEAR(c[0], 32, 3);
  EXPECT_NEAR(c[1], 32, 3);
  EXPECT_NEAR(c[2], 32, 3);
}

TEST_F(HttpTest, FirstPartComesAtTheFirstTickWithTheHead) {
  Streamed s = watch(p, "/stream/alice--front/0", 0.8);
  EXPECT_EQ(s.head, streamHead);
  // The head is sent with the first part, so the first byte comes no sooner than 0.08 s after the
  // handshake.
  EXPECT_GE(s.firstByte, 0.08);
  EXPECT_LE(s.firstByte, 5.0);
  ASSERT_GE(s.parts.size(), 1u);
  // The body begins with the first part, right after the head.
  EXPECT_THAT(s.body, StartsWith("--frame\r\n"));
}

TEST_F(HttpTest, FreshFrameIsStreamedAndEscapedSlashFindsTheCamera) {
  // 160 * 120 * 3 = 57600 bytes; a colour given as 0,0,255 is expected back red at the centre, so
  // the streamed picture reads the three values in the reverse of RGB order.
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 160 -height 120 -color 0,0,255 -count 1"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 (size: 57600, ts: "));
  // The plain path, an escaped slash, and escapes in both the dashes and the slash all lead to the
  // same camera.
  for (const std::string path : {"/stream/alice--front/0", "/stream/alice--front%2F0", "/stream/alice%2D%2Dfront%2f0"}) {
    Streamed s = watch(p, path, 0.9);
    EXPECT_EQ(s.head, streamHead) << path;
    ASSERT_GE(s.parts.size(), 2u) << path;
    for (const auto& part : s.parts) EXPECT_EQ(part.contentLength, part.jpeg.size());
    const auto c = centreOf(s.parts.back().jpeg);
    EXPECT_GT(c[0], 200) << path;
    EXPECT_LT(c[1], 50) << path;
    EXPECT_LT(c[2], 50) << path;
    EXPECT_NE(s.parts.back().contentLength, offlineSize(p));
  }
  EXPECT_TRUE(p.waitLog("Client connected to stream: alice--front/0 from 127.0.0.1:"));
}

TEST_F(HttpTest, GreyFrameIsStreamed) {
  // One channel of 200 over 40 * 30 = 1200 bytes should come back as an even grey near 200.
  ASSERT_EQ(p.ingestSend("-key bob--back/2 -width 40 -height 30 -channels 1 -color 200"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: bob--back/2 (size: 1200, ts: "));
  Streamed s = watch(p, "/stream/bob--back/2", 0.6);
  ASSERT_GE(s.parts.size(), 1u);
  const auto c = centreOf(s.parts[0].jpeg);
  EXPECT_NEAR(c[0], 200, 3);
  EXPECT_NEAR(c[2], 200, 3);
}

TEST_F(HttpTest, UnconvertibleFrameLogsEveryTickAndSendsOffline) {
  // The clip is built by hand so that it carries two channels: 2 * 2 * 2 = 8 bytes the ingest
  // stores but no picture can be made from.
  auto conn = ulmar::dialTcp(p.ingestAddr(), 10s);
  ASSERT_TRUE(conn);
  ulmar::RecordEncoder enc(**conn);
  ulmar::Clip clip;
  clip.SourceData = "bob--back/2";
  clip.Width = 2;
  clip.Height = 2;
  clip.Channels = 2;
  clip.Types = 8;
  clip.PixelMats = {ulmar::Bytes(std::vector<std::uint8_t>(8, 1))};
  clip.Timestamps = {1};
  ASSERT_TRUE(enc.encode(clip));
  (*conn)->close();
  ASSERT_TRUE(p.waitLog("Frame cached: bob--back/2 (size: 8, ts: 1)"));
  Streamed s = watch(p, "/stream/bob--back/2", 1.0);
  ASSERT_GE(s.parts.size(), 2u);
  for (const auto& part : s.parts) EXPECT_EQ(part.contentLength, offlineSize(p));
  // The failed conversion is logged at least once for every part sent, each of which is the
  // offline picture.
  EXPECT_GE(p.logCount("frameToImage error (bob--back/2): unsupported channel count 2"), s.parts.size());
}

TEST_F(HttpTest, ClientLeavingGivesOneDisconnectedLine) {
  Streamed s = watch(p, "/stream/bob--back/2", 0.5);
  ASSERT_GE(s.parts.size(), 1u);
  ASSERT_TRUE(p.waitLog("Client disconnected from stream: bob--back/2"));
  // The pause lets any late duplicate line reach the log before the counts are taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.logCount("Client connected to stream: bob--back/2 from "), 1u);
  EXPECT_EQ(p.logCount("Client disconnected from stream: bob--back/2"), 1u);
}

TEST_F(HttpTest, ManyViewersAtOnce) {
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 320 -height 240"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0"));
  std::vector<std::thread> viewers;
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i)
    viewers.emplace_back([&, i] { counts[i] = watch(p, "/stream/alice--front/0", 1.5).parts.size(); });
  for (auto& t : viewers) t.join();
  for (auto n : counts) EXPECT_GE(n, 3u);
  ASSERT_TRUE(waitFor([&] { return p.logCount("Client disconnected from stream: alice--front/0") == 8; }));
}

TEST_F(HttpTest, LargeFrameOfOneCameraDelaysNoOtherStream) {
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 4096 -height 4096"), 0);
  // 4096 * 4096 * 3 = 50331648 bytes, a frame heavy to encode.
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 (size: 50331648, "));
  ASSERT_EQ(p.ingestSend("-key bob--back/2 -width 320 -height 240"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: bob--back/2"));
  std::vector<std::thread> big;
  for (int i = 0; i < 8; ++i) big.emplace_back([&] { watch(p, "/stream/alice--front/0", 9); });
  ASSERT_TRUE(waitFor([&] { return p.logCount("Client connected to stream: alice--front/0") == 8; }));
  std::this_thread::sleep_for(1s);
  // CPU is counted from after all eight viewers are connected and a further second has passed.
  const double cpuBefore = cpuSeconds(p.pid());
  // While the large frame is watched: the health check, answered after its handshake...
  std::vector<double> health;
  std::thread checks([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = p.curl("--max-time 10 -o /dev/null -w '%{time_pretransfer} %{time_starttransfer}' " + p.url("/health"));
      double pre = 0, start = 0;
      if (std::sscanf(r.out.c_str(), "%lf %lf", &pre, &start) == 2) health.push_back(start - pre);
      std::this_thread::sleep_for(500ms);
    }
  });
  // ...and a viewer of another camera, for 5 s once connected.
  Streamed other = watch(p, "/stream/bob--back/2", 5);
  checks.join();
  // Eight viewers of one frame for that long: the frame is encoded once, the parts only written.
  const double cpu = cpuSeconds(p.pid()) - cpuBefore;
  for (auto& t : big) t.join();
  // About 70 parts in the time watched; encoding on every tick of every viewer gave 30 to 50
  // and kept eight cores busy.
  EXPECT_LT(cpu, 5.0) << "CPU seconds of the node";
  EXPECT_GE(other.parts.size(), 50u);
  ASSERT_EQ(health.size(), 5u);
  std::sort(health.begin(), health.end());
  // Median of the five sorted answer times.
  EXPECT_LT(health[2], 0.1) << "median of the health check's answer times";
}

TEST_F(HttpTest, SlowRequestHeadIsCutButAWatchedStreamIsNot) {
  // A connection that never sends a request head is closed by the server.
  std::thread idle([&] {
    // A bare TCP connection to the HTTPS port that never starts a handshake.
    auto c = ulmar::dialTcp(fmt::format("127.0.0.1:{}", p.httpsPort()), 5s);
    ASSERT_TRUE(c);
    // The client's own deadline of 40 s lies beyond the expected bound, so an end of file shows
    // that the server closed the connection.
    ASSERT_TRUE((*c)->setReadDeadline(std::chrono::steady_clock::now() + 40s));
    const auto t0 = std::chrono::steady_clock::now();
    std::uint8_t b[16];
    auto r = (*c)->read(b);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().is(ulmar::ErrEOF)) << r.error().message();
    EXPECT_GE(waited, 5s);
    EXPECT_LE(waited, 35s);
  });
  // Meanwhile a stream watched for longer than that bound keeps going.
  Streamed s = watch(p, "/stream/alice--front/0", 14);
  idle.join();
  // 14 s plus the 2 s allowed for connecting, well past the idle cut, and the stream still
  // delivers parts throughout.
  EXPECT_GE(s.parts.size(), 60u);
  EXPECT_LE(s.parts.size(), 170u);
}

TEST(HttpShutdown, SignalClosesStreamsAndExitsZero) {
  Pellam p;
  p.configure(cameras);
  p.startServing();
  std::thread viewer([&] { watch(p, "/stream/alice--front/0", 20); });
  ASSERT_TRUE(p.waitLog("Client connected to stream: alice--front/0"));
  const auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  // SIGTERM must end the node with status 0; the viewer's curl returns because the server closes
  // the stream, not because of its 22 s limit.
  EXPECT_EQ(p.wait(), 0);
  viewer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(p.logHas("Shutting down..."));
  EXPECT_FALSE(p.logHas("HTTPS server error"));
}

TEST(HttpStale, NegativeLifetimeSendsOnlyTheOfflinePicture) {
  Pellam p;
  // A negative lifetime makes every cached frame stale at once.
  p.configure(cameras, "  cache_ttl: -1s\n");
  p.startServing();
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -color 0,255,0"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0"));
  Streamed s = watch(p, "/stream/alice--front/0", 0.8);
  ASSERT_GE(s.parts.size(), 1u);
  for (const auto& part : s.parts) EXPECT_EQ(part.contentLength, offlineSize(p));
}

TEST(HttpStale, FrameOlderThanTheLifetimeGivesWayToOffline) {
  Pellam p;
  p.configure(cameras, "  cache_ttl: 1s\n");
  p.startServing();
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -color 0,255,0 -width 100 -height 80"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0"));
  // Waits past the 1 s lifetime so that the frame is stale when watched.
  std::this_thread::sleep_for(1500ms);
  Streamed s = watch(p, "/stream/alice--front/0", 0.6);
  ASSERT_GE(s.parts.size(), 1u);
  EXPECT_EQ(s.parts[0].contentLength, offlineSize(p));
  // The janitor removes it at a later sweep.
  EXPECT_TRUE(p.waitLog("Cache evicted: alice--front/0 (age: ", 15s));
}
