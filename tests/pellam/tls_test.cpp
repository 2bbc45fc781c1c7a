// The viewer streams' TLS path: whatever the part's size and however slowly the viewer reads,
// a real TLS client gets the response head and every part byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pellam/https.h"
#include "pellam/picture.h"
#include "pellam/stream_part.h"
#include "platform/log.h"
#include "tests/pellam/harness.h"
#include "tests/support/pending.h"
#include "tests/support/tls_viewer.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace pellamtest;

namespace {

const std::string key = "cam--one/0";

// A node with one cached frame, served on a free loopback port until the end of the scope.
class Served {
 public:
  Served(std::uint64_t w, std::uint64_t h, std::int64_t channels) : dir_(makeTempDir()) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h) * static_cast<std::size_t>(channels));
    std::mt19937 rng(5);
    // Noise: the JPEG is about as large as the pixels are many.
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    node_.cameraUsers[key] = "cam";
    node_.cacheTTL = std::chrono::hours(1);
    node_.offlineJPEG = generateOfflineJPEG(offlineWidth, offlineHeight);
    CachedFrame f;
    f.PixelBytes = Bytes(std::vector<std::uint8_t>(px));
    f.Width = w;
    f.Height = h;
    f.Channels = channels;
    part_ = streamPart(*encodeJPEG(*frameToImage(f)));
    node_.cache.store(key, Bytes(std::move(px)), w, h, channels, 1);
    if (!makeCertificate(dir_)) return;
    call_.emplace(
        [this] {
          HTTPSOptions o{"127.0.0.1:0", dir_ + "/cert.pem", dir_ + "/key.pem",
                         [this](int port) { ready_.set_value(port); }};
          return serveHTTPS(stop_.get_token(), node_, o);
        },
        [this] { stop_.request_stop(); });
    auto f2 = ready_.get_future();
    if (f2.wait_for(30s) == std::future_status::ready) port_ = f2.get();
  }
  ~Served() {
    stop_.request_stop();
    call_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  Node& node() { return node_; }
  std::string part() const { return std::string(reinterpret_cast<const char*>(part_.data()), part_.size()); }

 private:
  std::string dir_;
  Node node_;
  Bytes part_;
  std::stop_source stop_;
  std::promise<int> ready_;
  int port_ = 0;
  std::optional<ulmar::testing::Pending<Result<>>> call_;
};

// Reads a stream with OpenSSL as a browser's TLS stack would, with a small receive buffer, and
// pauses before it reads so that the server's sends stall.
std::string readStream(int port, std::size_t want, std::chrono::milliseconds pause) {
  ulmar::testing::TlsClientContext ctx;
  ulmar::testing::TlsViewer v(ctx.get(), port, {.receiveBuffer = 16 * 1024, .timeout = 10s});
  if (!v.open("/stream/" + key)) return {};
  std::this_thread::sleep_for(pause);
  return v.read(want);
}

}  // namespace

TEST(StreamTLS, EveryPartArrivesWholeWhateverItsSizeAndTheViewersPace) {
  log::CaptureForTest capture;
  struct Case {
    const char* what;
    std::uint64_t w, h;
    std::int64_t channels;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"small grey part", 64, 48, 1, 0ms},
      {"part of many records", 1280, 720, 3, 0ms},
      {"large part to a viewer that stalls", 1920, 1080, 3, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s(c.w, c.h, c.channels);
    ASSERT_NE(s.port(), 0) << "the service did not start";
    const std::string part = s.part();
    const std::size_t parts = 4;
    const std::string got = readStream(s.port(), streamResponseHead.size() + parts * part.size(), c.pause);
    ASSERT_GE(got.size(), streamResponseHead.size() + parts * part.size());
    EXPECT_EQ(got.substr(0, streamResponseHead.size()), streamResponseHead);
    for (std::size_t i = 0; i < parts; ++i)
      EXPECT_TRUE(got.compare(streamResponseHead.size() + i * part.size(), part.size(), part) == 0)
          << "part " << i << " of " << part.size() << " bytes differs";
  }
}

TEST(StreamTLS, CurlReadsTheStreamByteForByte) {
  log::CaptureForTest capture;
  Served s(1920, 1080, 3);
  ASSERT_NE(s.port(), 0) << "the service did not start";
  const auto r = run(fmt::format("curl -s --noproxy '*' --cacert {}/cert.pem --max-time 2 https://127.0.0.1:{}/stream/{}",
                                 s.dir(), s.port(), key));
  const std::string part = s.part();
  std::size_t whole = 0;
  for (std::size_t at = 0; at + part.size() <= r.out.size(); at += part.size(), ++whole)
    ASSERT_TRUE(r.out.compare(at, part.size(), part) == 0) << "part " << whole << " differs";
  EXPECT_GE(whole, 3u);
}

// A viewer that stops reading blocks its stream's write for as long as it likes; meanwhile the
// stream holds what it must still send, not the frame it was made of: once the ingest has
// replaced that frame, the frame is gone, though the viewer is still connected.
TEST(StreamTLS, AViewerThatStopsReadingHoldsItsPartNotItsFrame) {
  log::CaptureForTest capture;
  // A part larger than what the kernel takes of a connection at once (on loopback, about
  // twice ten segments of 64 KiB), so that the first part blocks.
  Served s(3840, 2160, 3);
  ASSERT_NE(s.port(), 0) << "the service did not start";
  ASSERT_GT(s.part().size(), 3u << 20);
  std::weak_ptr<const CachedFrame> first = s.node().cache.lookup(key);
  ASSERT_FALSE(first.expired());
  ulmar::testing::TlsClientContext ctx;
  ulmar::testing::TlsViewer v(ctx.get(), s.port(), {.receiveBuffer = 4096, .timeout = 10s});
  ASSERT_TRUE(v.connected()) << v.why();
  const bool asked = v.open("/stream/" + key);
  EXPECT_TRUE(asked) << v.why();
  // The part is far larger than the socket buffers: once the stream has the frame's picture
  // and more has come than the session tickets and the response head, the stream is blocked
  // in the part's write.
  EXPECT_TRUE(asked && waitFor([&] {
    const auto f = first.lock();
    int pending = 0;
    return f && f->picture.outcome() && ::ioctl(v.fd(), FIONREAD, &pending) == 0 && pending > 1500;
  }, 10s));
  s.node().cache.store(key, Bytes(std::vector<std::uint8_t>(16 * 16, 0)), 16, 16, 1, 2);
  EXPECT_TRUE(waitFor([&] { return first.expired(); }, 10s)) << "the blocked stream still holds the frame it was made of";
  for (const auto& l : capture.lines()) EXPECT_FALSE(l.starts_with("Client disconnected")) << l;
  // What it held was the part: read at last, it arrives whole.
  const int large = 1 << 20;
  ::setsockopt(v.fd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  const std::string part = s.part();
  const std::string got = asked ? v.read(streamResponseHead.size() + part.size()) : std::string();
  EXPECT_TRUE(got.size() >= streamResponseHead.size() + part.size() &&
              got.compare(streamResponseHead.size(), part.size(), part) == 0)
      << "the first part differs: got " << got.size() << " of " << streamResponseHead.size() + part.size();
}
