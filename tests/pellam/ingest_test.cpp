/*
 * Tests the ingest side end to end and in pieces. IngestTest binds a loopback listener, runs an
 * EventLoop and serveIngestOn on threads of their own, and tears them down in a fixed order. Tests
 * encode Clip records with RecordEncoder, send them over TCP, and then check the node's cache and
 * the captured log lines. Other tests call Decrypt on the salt-first per-frame layout, call
 * cacheRecord on frames that are slices of a shared payload, and feed ingestStream many randomly
 * damaged copies of a valid stream.
 */
#include "pellam/ingest.h"


#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "encoding/definition.h"
#include "encoding/encoder.h"
#include "encoding/records.h"
#include "frame/encrypt.h"
#include "platform/log.h"
#include "tests/support/heap.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Polls every 5 ms until the deadline, then checks once more, so a condition that becomes true
// right at the limit still counts.
bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

std::vector<std::uint8_t> seq(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  // Values wrap modulo 256; for example, seq(3, 254) gives 254, 255, 0.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
  return v;
}

Clip clipOf(const std::string& key, std::vector<Bytes> frames, std::vector<std::uint64_t> ts,
            std::uint64_t w = 2, std::uint64_t h = 1, std::int64_t ch = 3) {
  Clip c;
  c.SourceData = key;
  c.PixelMats = std::move(frames);
  c.Timestamps = std::move(ts);
  c.Width = w;
  c.Height = h;
  c.Channels = ch;
  // Gives 16 for ch=3 and 0 for ch=1.
  c.Types = (ch - 1) << 3;
  return c;
}

// The per-frame layout: salt | nonce | ciphertext | tag.
Bytes sealPerFrame(const std::vector<std::uint8_t>& plain, const std::string& pass,
                   std::int64_t iter = pbkdf2Iter) {
  std::vector<std::uint8_t> salt(saltSize);
  // A fresh random salt on every call makes two seals of the same plaintext differ.
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  auto key = detail::deriveKey(pass, salt, iter);
  EXPECT_TRUE(key);
  auto body = detail::gcmEncrypt(plain, **key);
  EXPECT_TRUE(body);
  // Salt first, then gcmEncrypt's output. The Decrypt test shows the sealed size is the plaintext
  // size plus 44 bytes.
  std::vector<std::uint8_t> out(salt);
  out.insert(out.end(), body->begin(), body->end());
  return Bytes(std::move(out));
}

// A running ingest on a free loopback port with its own node and captured log.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only sec--b/1 has a passphrase, so only its frames go through Decrypt.
    node.cameraUsers["cam--a/0"] = "cam";
    node.cameraUsers["sec--b/1"] = "sec";
    node.cameraPassphrases["sec--b/1"] = "open sesame";
    // Port 0 lets the system pick a free port; addr is built from the port actually bound.
    auto l = TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener = std::move(*l);
    addr = "127.0.0.1:" + std::to_string(listener->port());
    loop = std::make_unique<EventLoop>();
    runner = std::thread([this] { loop->run(2); });
    // serveIngestOn runs until stop is requested, and its result must be success.
    server = std::thread([this] { EXPECT_TRUE(serveIngestOn(stop.get_token(), node, *listener, *loop)); });
  }
  void TearDown() override {
    // The server is stopped and joined before the loop it hands connections to is stopped and
    // joined.
    stop.request_stop();
    if (server.joinable()) server.join();
    loop->stop();
    runner.join();
    // Open connections end with their loop, before the node they store into.
    loop.reset();
  }

  std::unique_ptr<TcpConn> dial() {
    auto c = dialTcp(addr, 10s);
    EXPECT_TRUE(c) << c.error().message();
    // Returns nullptr after recording the failure; callers dereference the result.
    return c ? std::move(*c) : nullptr;
  }

  // Uses one connection per call: every clip in order, then close.
  void send(const std::vector<Clip>& clips) {
    auto c = dial();
    RecordEncoder enc(*c);
    for (const auto& clip : clips) ASSERT_TRUE(enc.encode(clip));
    c->close();
  }

  // Counts the lines captured so far without waiting; callers wrap it in waitFor when lines may
  // still arrive.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : capture.lines()) n += l.starts_with(prefix);
    return n;
  }
  bool sawLine(const std::string& line) {
    return waitFor([&] { return capture.contains(line); });
  }

  log::CaptureForTest capture;
  Node node;
  std::unique_ptr<TcpListener> listener;
  std::string addr;
  std::stop_source stop;
  std::unique_ptr<EventLoop> loop;
  std::thread runner;
  std::thread server;
};

}  // namespace

// Exercises Decrypt's length and authentication checks directly. An empty frame passes through
// untouched, and every failure leaves PixelBytes as it was.
TEST(Decrypt, PerFrameLayoutTable) {
  const std::string pass = "pass";
  const auto plain = seq(100);
  Bytes sealed = sealPerFrame(plain, pass);
  ASSERT_EQ(sealed.size(), plain.size() + 44);

  Frame ok;
  ok.PixelBytes = sealed;
  ASSERT_TRUE(Decrypt(ok, pass));
  EXPECT_EQ(ok.PixelBytes, Bytes(std::vector<std::uint8_t>(plain)));

  Frame empty;
  EXPECT_TRUE(Decrypt(empty, pass));
  EXPECT_TRUE(empty.PixelBytes.empty());

  // Inputs of 28 bytes or fewer are rejected by length before any key is derived.
  for (std::size_t n : {1u, 16u, 28u}) {
    Frame f;
    f.PixelBytes = Bytes(seq(n));
    auto r = Decrypt(f, pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "encrypted data too short") << n;
    EXPECT_EQ(f.PixelBytes.size(), n);
  }
  // Inputs of 29 to 43 bytes pass the length check, yet hold no valid tag, so authentication
  // fails.
  for (std::size_t n : {29u, 43u}) {
    Frame f;
    f.PixelBytes = Bytes(seq(n));
    auto r = Decrypt(f, pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed") << n;
  }
  Frame wrong;
  wrong.PixelBytes = sealed;
  auto r = Decrypt(wrong, "other");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMessageAuthFailed));
  EXPECT_EQ(wrong.PixelBytes, sealed);
}

TEST(Decrypt, NoKeyCacheAcrossPassphrases) {
  // Same salt under two passphrases: a cache keyed by salt alone would hand back the wrong key.
  std::vector<std::uint8_t> salt(saltSize, 7);
  auto body = [&](const std::string& pass) {
    auto key = detail::deriveKey(pass, salt, pbkdf2Iter);
    auto sealed = detail::gcmEncrypt(seq(10), **key);
    std::vector<std::uint8_t> out(salt);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return Bytes(std::move(out));
  };
  Frame a, b;
  a.PixelBytes = body("alpha");
  b.PixelBytes = body("beta");
  EXPECT_TRUE(Decrypt(a, "alpha"));
  EXPECT_TRUE(Decrypt(b, "beta"));
}

// Only the first of the three frames is cached, with the record's first timestamp; its size is
// 2*1*3 = 6.
TEST_F(IngestTest, RecordsAreCachedFirstFrameAndStamp) {
  send({clipOf("cam--a/0", {Bytes(seq(6)), Bytes(seq(6, 50)), Bytes(seq(6, 90))}, {111})});
  ASSERT_TRUE(sawLine("Frame cached: cam--a/0 (size: 6, ts: 111)"));
  auto f = node.cache.lookup("cam--a/0");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->PixelBytes, Bytes(seq(6)));
  EXPECT_EQ(f->Width, 2u);
  EXPECT_EQ(f->Height, 1u);
  EXPECT_EQ(f->Channels, 3);
  EXPECT_EQ(f->Timestamp, 111u);
}

TEST_F(IngestTest, EmptyKeyAfterAKeyIsItsOwnEntry) {
  // The second record's empty key is stored as its own entry and leaves cam--a/0 untouched; at 3x1
  // with 1 channel it holds 3 bytes.
  send({clipOf("cam--a/0", {Bytes(seq(6))}, {1}), clipOf("", {Bytes(seq(3, 9))}, {2}, 3, 1, 1)});
  ASSERT_TRUE(sawLine("Frame cached:  (size: 3, ts: 2)"));
  EXPECT_EQ(node.cache.lookup("cam--a/0")->Timestamp, 1u);
  EXPECT_EQ(node.cache.lookup("")->Timestamp, 2u);
  EXPECT_EQ(node.cache.lookup("")->Channels, 1);
}

TEST_F(IngestTest, UnregisteredKeyIsStoredAsReceived) {
  // A key with no cameraUsers entry is still cached as sent.
  send({clipOf("nobody--x/9", {Bytes(seq(40))}, {5})});
  ASSERT_TRUE(sawLine("Frame cached: nobody--x/9 (size: 40, ts: 5)"));
  EXPECT_EQ(node.cache.lookup("nobody--x/9")->PixelBytes, Bytes(seq(40)));
}

TEST_F(IngestTest, RecordsWithoutFramesOrStampsAreSkippedQuietly) {
  // A record with no frames or no timestamps is dropped without a log line, so only the third
  // record's line may appear.
  send({clipOf("cam--a/0", {}, {1}), clipOf("cam--a/0", {Bytes(seq(6))}, {}),
        clipOf("cam--a/0", {Bytes(seq(6))}, {3})});
  ASSERT_TRUE(sawLine("Frame cached: cam--a/0 (size: 6, ts: 3)"));
  EXPECT_EQ(capture.lines().size(), 1u) << ::testing::PrintToString(capture.lines());
}

// Two records on one connection: the entry is replaced, and the pointer looked up earlier still
// shows the old frame with timestamp 1.
TEST_F(IngestTest, SecondRecordReplacesTheFirst) {
  auto c = dial();
  RecordEncoder enc(*c);
  ASSERT_TRUE(enc.encode(clipOf("cam--a/0", {Bytes(seq(6))}, {1})));
  ASSERT_TRUE(sawLine("Frame cached: cam--a/0 (size: 6, ts: 1)"));
  auto first = node.cache.lookup("cam--a/0");
  // The pause makes the second Updated.mono strictly greater than the first.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(enc.encode(clipOf("cam--a/0", {Bytes(seq(6, 1))}, {2})));
  ASSERT_TRUE(sawLine("Frame cached: cam--a/0 (size: 6, ts: 2)"));
  auto second = node.cache.lookup("cam--a/0");
  EXPECT_GT(second->Updated.mono, first->Updated.mono);
  EXPECT_EQ(first->Timestamp, 1u);
  c->close();
}

TEST_F(IngestTest, CloseBeforeAnythingEndsWithoutALine) {
  // A connection that closes before sending any bytes must not count as a decode error.
  dial()->close();
  send({clipOf("cam--a/0", {Bytes(seq(6))}, {4})});
  ASSERT_TRUE(sawLine("Frame cached: cam--a/0 (size: 6, ts: 4)"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("TCP decode error: "), 0u);
}

// Sends every type definition of the clip schema but no value message; the stream ending there
// must log one decode error.
TEST_F(IngestTest, DefinitionsWithoutValueAreADecodeError) {
  auto c = dial();
  std::vector<std::uint8_t> defs;
  for (const auto& d : encoding::clipSchema()) {
    auto m = encoding::definitionMessage(d);
    defs.insert(defs.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(c->write(defs));
  c->close();
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }));
}

TEST_F(IngestTest, StreamCutInsideAValueKeepsEarlierFrames) {
  std::vector<std::uint8_t> bytes;
  VectorWriter w(bytes);
  RecordEncoder enc(w);
  ASSERT_TRUE(enc.encode(clipOf("cam--a/0", {Bytes(seq(6))}, {10})));
  const std::size_t firstEnd = bytes.size();
  ASSERT_TRUE(enc.encode(clipOf("cam--a/0", {Bytes(seq(6, 100))}, {11})));
  auto c = dial();
  // Sends the first record whole and only the first half of the second.
  ASSERT_TRUE(c->write(std::span(bytes).first(firstEnd + (bytes.size() - firstEnd) / 2)));
  c->close();
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }));
  EXPECT_TRUE(capture.contains("Frame cached: cam--a/0 (size: 6, ts: 10)"));
  EXPECT_EQ(node.cache.lookup("cam--a/0")->Timestamp, 10u);
}

// 4096 bytes of patterned junk must log one decode error and leave the cache empty.
TEST_F(IngestTest, GarbageIsADecodeError) {
  auto c = dial();
  std::vector<std::uint8_t> junk(4096);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  (void)c->write(junk);
  c->close();
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }));
  EXPECT_EQ(node.cache.size(), 0u);
}

TEST_F(IngestTest, AnnouncedHugeMessageAllocatesOnlyWhatArrives) {
  auto c = dial();
  // A message that claims 2^32 bytes, followed by a few.
  const std::vector<std::uint8_t> head = {0xFB, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x80, 0x01, 0x02};
  ASSERT_TRUE(c->write(head));
  std::this_thread::sleep_for(300ms);
  // The limit is 256 MiB (256 << 20 = 268435456 bytes), far below the size the message claims.
  EXPECT_LT(ulmar::testing::heapInUse(), std::size_t{256} << 20);
  c->close();
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }));
}

TEST_F(IngestTest, OversizedDefinitionIsRefusedOnItsFirstBytes) {
  auto c = dial();
  // A type definition (id -65) that claims 64 MiB: refused once its first bytes are in, while
  // the peer still holds the rest.
  std::vector<std::uint8_t> head = {0xFC, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x81};
  // The padding brings the sent bytes to 256 KiB, much less than the claimed size, so the refusal
  // must come from the announced length rather than from bytes received.
  head.resize(256 * 1024, 0x01);
  ASSERT_TRUE(c->write(head));
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }));
  EXPECT_THAT(capture.lines().back(), HasSubstr("type definitions of more than"));
  // The deadline bounds the read, so a connection the server left open shows up as a deadline
  // error.
  ASSERT_TRUE(c->setReadDeadline(std::chrono::steady_clock::now() + 20s));
  std::uint8_t b[16];
  auto r = c->read(b);
  // Closed with bytes unread: an end or a reset, never the deadline.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
}

TEST_F(IngestTest, DefinitionSplitAfterItsFirstByteIsStillRefusedOnItsFirstBytes) {
  auto c = dial();
  // A definition (id -65) that claims 1 GiB: its byte count and one byte of the type id,
  // then a pause, then the rest.
  ASSERT_TRUE(c->write(std::vector<std::uint8_t>{0xFC, 0x40, 0x00, 0x00, 0x00, 0xFF}));
  std::this_thread::sleep_for(300ms);
  std::vector<std::uint8_t> rest = {0x81};
  rest.resize(256 * 1024, 0x01);
  ASSERT_TRUE(c->write(rest));
  ASSERT_TRUE(waitFor([&] { return count("TCP decode error: ") == 1; }, 10s));
  EXPECT_THAT(capture.lines().back(), HasSubstr("type definitions of more than"));
}

// Sixteen senders at once, each with its own key k0 to k15, must all be cached.
TEST_F(IngestTest, ManyConnectionsAtOnce) {
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i)
    senders.emplace_back([this, i] {
      send({clipOf(fmt::format("k{}", i), {Bytes(seq(6))}, {static_cast<std::uint64_t>(i)})});
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(waitFor([&] { return count("Frame cached: ") == 16; }));
  EXPECT_EQ(node.cache.size(), 16u);
}

TEST_F(IngestTest, PassphraseCameraDecryptsPerFrameLayout) {
  const auto plain = seq(6, 30);
  Clip c = clipOf("sec--b/1", {sealPerFrame(plain, "open sesame")}, {77});
  // Salt and count in the record play no part.
  c.Salt = Bytes(seq(5));
  c.PBKDF2Iter = 1000;
  // The frame is sealed with the camera's passphrase, and the 6 decrypted bytes are what gets
  // cached.
  send({c});
  ASSERT_TRUE(sawLine("Frame cached: sec--b/1 (size: 6, ts: 77)"));
  EXPECT_EQ(node.cache.lookup("sec--b/1")->PixelBytes, Bytes(std::vector<std::uint8_t>(plain)));
}

// Sends four records: a good sealed frame, 28 bytes that are too short, the output of clip-level
// Encrypt, and a frame sealed under another passphrase. The last three must each log a Decrypt
// error and leave the first frame cached, and no line may contain the passphrase.
TEST_F(IngestTest, PassphraseCameraFailuresKeepThePreviousFrame) {
  const auto plain = seq(6, 30);
  Clip clipLevel = clipOf("sec--b/1", {Bytes(std::vector<std::uint8_t>(plain))}, {3});
  ASSERT_TRUE(Encrypt(clipLevel, "open sesame"));
  ASSERT_EQ(clipLevel.Salt.size(), 16u);
  send({clipOf("sec--b/1", {sealPerFrame(plain, "open sesame")}, {1}),
        clipOf("sec--b/1", {Bytes(seq(28))}, {2}),
        clipLevel,
        clipOf("sec--b/1", {sealPerFrame(plain, "wrong")}, {4})});
  ASSERT_TRUE(waitFor([&] { return count("Decrypt error for sec--b/1: ") == 3; }));
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre(
      "Frame cached: sec--b/1 (size: 6, ts: 1)",
      "Decrypt error for sec--b/1: encrypted data too short",
      "Decrypt error for sec--b/1: cipher: message authentication failed",
      "Decrypt error for sec--b/1: cipher: message authentication failed"));
  EXPECT_EQ(node.cache.lookup("sec--b/1")->Timestamp, 1u);
  for (const auto& l : capture.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("open sesame")));
}

TEST_F(IngestTest, PassphraseCameraEmptyFrameIsStoredEmpty) {
  // An empty frame for a passphrase camera is stored as empty, matching Decrypt's empty-input
  // case, and logs no Decrypt error.
  send({clipOf("sec--b/1", {Bytes()}, {9})});
  ASSERT_TRUE(sawLine("Frame cached: sec--b/1 (size: 0, ts: 9)"));
  EXPECT_TRUE(node.cache.lookup("sec--b/1")->PixelBytes.empty());
}

TEST_F(IngestTest, IngestSendPeerSealedStream) {
  // The tool must already be built under the source tree. The expected size is 8*4*3 = 96 bytes,
  // and the first pixel's three bytes must equal -color 1,2,3 once decrypted here.
  const std::string cmd = fmt::format(
      "{}/tools/ingest-send/ingest-send -addr {} -key sec--b/1 -width 8 -height 4 -color 1,2,3 "
      "-count 2 -interval 10ms -passphrase 'open sesame' > /dev/null",
      ULMAR_SOURCE_DIR, addr);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return count("Frame cached: sec--b/1 (size: 96, ts: ") == 2; }));
  auto f = node.cache.lookup("sec--b/1");
  ASSERT_EQ(f->PixelBytes.size(), 96u);
  EXPECT_EQ(f->PixelBytes[0], 1);
  EXPECT_EQ(f->PixelBytes[1], 2);
  EXPECT_EQ(f->PixelBytes[2], 3);
  EXPECT_EQ(f->Width, 8u);
  EXPECT_EQ(f->Height, 4u);
}

TEST_F(IngestTest, LargeAndSmallRecordsInARow) {
  // Beyond the read buffer, beyond what the loop decodes itself, sealed: each in turn, on one
  // connection, trickled in pieces of every size.
  const auto big = seq(300 * 1024, 1), mid = seq(20 * 1024, 2), small = seq(6, 3);
  std::vector<std::uint8_t> bytes;
  VectorWriter w(bytes);
  RecordEncoder enc(w);
  // This record carries two 300 KiB frames; only the first is cached.
  ASSERT_TRUE(enc.encode(clipOf("cam--a/0", {Bytes(std::vector(big)), Bytes(seq(300 * 1024, 9))}, {1})));
  ASSERT_TRUE(enc.encode(clipOf("k1", {Bytes(std::vector(mid))}, {2})));
  ASSERT_TRUE(enc.encode(clipOf("sec--b/1", {sealPerFrame(small, "open sesame")}, {3})));
  ASSERT_TRUE(enc.encode(clipOf("k2", {Bytes(std::vector(big))}, {4})));
  ASSERT_TRUE(enc.encode(clipOf("k3", {Bytes(std::vector(small))}, {5})));
  auto c = dial();
  std::mt19937 rng(5);
  for (std::size_t at = 0; at < bytes.size();) {
    // Chunk sizes range from 1 to 70000 bytes, taken from a fixed seed.
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 70000);
    ASSERT_TRUE(c->write(std::span(bytes).subspan(at, n)));
    at += n;
  }
  c->close();
  ASSERT_TRUE(waitFor([&] { return count("Frame cached: ") == 5; })) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(count("TCP decode error: "), 0u);
  EXPECT_EQ(node.cache.lookup("cam--a/0")->PixelBytes, Bytes(std::vector(big)));
  EXPECT_EQ(node.cache.lookup("k1")->PixelBytes, Bytes(std::vector(mid)));
  EXPECT_EQ(node.cache.lookup("sec--b/1")->PixelBytes, Bytes(std::vector(small)));
  EXPECT_EQ(node.cache.lookup("k2")->PixelBytes, Bytes(std::vector(big)));
  EXPECT_EQ(node.cache.lookup("k3")->Timestamp, 5u);
}

// Keys from the peer appear in log lines with control bytes and invalid UTF-8 escaped, while valid
// UTF-8, quotes and backslashes are kept. The last check means no key can start a forged line.
TEST_F(IngestTest, PeerTextInLogLinesIsEscaped) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"cam\nFrame cached: forged (size: 1, ts: 1)", "cam\\nFrame cached: forged (size: 1, ts: 1)"},
      {"a\rb", "a\\rb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"bad\xffutf8", "bad\\xffutf8"},
      {"caf\xc3\xa9 \xe2\x9c\x93 [ok] \"q\" \\", "caf\xc3\xa9 \xe2\x9c\x93 [ok] \"q\" \\"},
  };
  std::vector<Clip> clips;
  for (std::size_t i = 0; i < cases.size(); ++i) clips.push_back(clipOf(cases[i].key, {Bytes(seq(6))}, {i}));
  send(clips);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(sawLine(fmt::format("Frame cached: {} (size: 6, ts: {})", cases[i].shown, i))) << i;
  // A camera with a passphrase whose key holds a line break.
  node.cameraPassphrases["sec\nDecrypt error for x: y"] = "p";
  // The 5-byte frame fails as too short, and the key in that error line is escaped too.
  send({clipOf("sec\nDecrypt error for x: y", {Bytes(seq(5))}, {1})});
  EXPECT_TRUE(sawLine("Decrypt error for sec\\nDecrypt error for x: y: encrypted data too short"));
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

// cacheRecord must not keep a slice of the record's payload. After the clip goes out of scope, the
// 1 MiB payload must be freed while the cached frame still holds the expected bytes. The cases are
// a plain 64-byte frame, an empty frame, and a sealed frame that is decrypted.
TEST(CacheRecord, TheCachedFrameDoesNotHoldTheRecord) {
  // Every frame of the record is a slice of one payload, as the decoder leaves them.
  log::CaptureForTest capture;
  Node node;
  node.cameraPassphrases["sec"] = "pw";
  struct Case {
    std::string key;
    std::size_t firstFrame;
    std::vector<std::uint8_t> shown;  // the cached frame
  };
  const auto plain = seq(40, 3);
  const Bytes sealed = sealPerFrame(plain, "pw");
  const std::vector<Case> cases = {
      {"cam", 64, seq(64)},
      {"empty", 0, {}},
      {"sec", sealed.size(), plain},
  };
  struct Payload {
    std::vector<std::uint8_t> bytes;
    bool* freed;
    ~Payload() { *freed = true; }
  };
  for (const auto& c : cases) {
    bool freed = false;
    {
      auto payload = std::make_shared<Payload>(seq(1 << 20), &freed);
      // For the sealed case, the sealed bytes are copied to the start of the payload, so the first
      // frame's slice is exactly the sealed frame.
      if (c.key == "sec") std::copy(sealed.begin(), sealed.end(), payload->bytes.begin());
      const std::uint8_t* base = payload->bytes.data();
      // The second frame is the payload's second half, starting at offset 512 KiB.
      Clip clip = clipOf(c.key, {Bytes(payload, base, c.firstFrame), Bytes(payload, base + (1 << 19), 1 << 19)}, {7});
      // From here on, the clip's slices are the payload's only owners.
      payload.reset();
      cacheRecord(node, clip);
    }
    EXPECT_TRUE(freed) << c.key;
    auto f = node.cache.lookup(c.key);
    ASSERT_NE(f, nullptr) << c.key;
    EXPECT_EQ(f->PixelBytes, Bytes(std::vector(c.shown))) << c.key;
  }
}

TEST_F(IngestTest, StopClosesTheListener) {
  // Once the server has returned, its listener is closed and a new dial must fail.
  stop.request_stop();
  server.join();
  auto c = dialTcp(addr, 2s);
  EXPECT_FALSE(c);
}

TEST(IngestStream, SurvivesDamagedStreams) {
  // A valid stream, then many damaged copies of it: each ends in a line or quietly, never a fault.
  std::vector<std::uint8_t> good;
  VectorWriter w(good);
  RecordEncoder enc(w);
  for (int i = 0; i < 3; ++i) {
    // Guids, comparisons and detections fill more of the schema, so damage can land in those
    // fields as well.
    Clip c = clipOf(fmt::format("k{}", i), {Bytes(seq(12)), Bytes(seq(12, 3))}, {1, 2}, 2, 2, 3);
    c.Guids = {Bytes(seq(16)), Bytes(seq(16, 1))};
    c.Comparisons = {Comparison{Bytes(seq(16)), Bytes(seq(16, 1)), 5, 20}};
    auto m = std::make_shared<DetectionMap>();
    (*m)["face.xml"].push_back(Detection{"face.xml", 1, 0, "", {{1, 2}, {3, 4}}, 1.0f});
    c.Detections = {m, nullptr};
    ASSERT_TRUE(enc.encode(c));
  }
  log::CaptureForTest capture;
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int runs = 0;
  // Runs stop at 5000 or after 20 seconds, whichever comes first.
  for (; runs < 5000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::vector<std::uint8_t> bad = good;
    // Each copy gets 1 to 8 edits: a random byte, a flipped bit, an inserted byte from 0xF8 to
    // 0xFF, or truncation to at least 1 byte.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bad.size();
      switch (rng() % 4) {
        case 0: bad[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(0xF8 + rng() % 8)); break;
        case 3: bad.resize(std::max<std::size_t>(1, at)); break;
      }
    }
    Node node;
    node.cameraPassphrases["k1"] = "p";  // damaged sealed frames go through Decrypt too
    SpanReader in(bad);
    ingestStream(node, in);
    // Clearing after every run keeps the capture from growing across thousands of runs.
    capture.clear();
  }
  // Requires more than 100 runs, so the time limit cannot reduce the test to a handful of streams.
  EXPECT_GT(runs, 100);
}
