/*
 * Tests the clip wire format, a 4-byte big-endian length prefix followed by the encodeClip
 * payload, and Send and SendClipRetry, which deliver it after the token line. writeWireClip must
 * refuse over-limit clips before writing, return a writer's error unchanged, and produce the same
 * bytes in memory and on a socket. DecodeWireClip must read exactly prefix plus payload, reject
 * over-limit prefixes without reading on, survive random input, and copy short byte strings while
 * leaving frames as slices. The Send tests cover address checks, error wrapping, retry pauses, log
 * lines, and keeping the token out of errors and logs.
 */
#include "frame/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "encoding/decoder.h"
#include "encoding/encoder.h"
#include "encoding/message.h"
#include "platform/log.h"
#include "tests/frame/transfer_fixture.h"
#include "tests/support/pending.h"

namespace ulmar {
namespace {

using namespace ulmar::testing;

constexpr std::string_view kToken = "w1re-t0ken";

// Builds a 4-byte big-endian length prefix by hand, so tests can frame payloads of any claimed
// length; for example, 650 gives 00 00 02 8A.
std::vector<std::uint8_t> prefixOf(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Encodes through a VectorWriter. On failure the EXPECT records it and whatever reached the buffer
// is returned.
std::vector<std::uint8_t> wireOf(const Clip& c) {
  std::vector<std::uint8_t> out;
  VectorWriter w(out);
  auto n = writeWireClip(w, c);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  return out;
}

// A port nobody listens on: listen, note the port, close.
std::string refusedAddr() {
  // Port 0 lets the system pick a free port. Once the listener is closed, connections to that port
  // are refused unless something else takes it meanwhile.
  auto ln = TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  const std::string addr = "127.0.0.1:" + std::to_string((*ln)->port());
  (*ln)->close();
  return addr;
}

TEST(Wire, IsValidHostPort) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8083", true}, {"[::1]:8083", true},      {"localhost:8081", true}, {"host:1", true},
      {"host:65535", true},     {"host:+8083", true},      {"host:008083", true},    {"host:000001", true},
      {":8083", false},         {"127.0.0.1", false},      {"127.0.0.1:0", false},   {"127.0.0.1:65536", false},
      {"::1:8083", false},      {"host:http", false},      {"host:", false},         {"host:-1", false},
      {"host:-0", false},       {"host: 80", false},       {"host:80 ", false},      {"host:+", false},
      {"[]:80", false},         {"[::1]8083", false},      {"[::1:8083", false},     {"a]:80", false},
      {"host:99999999999", false}, {"host:0x50", false},   {"", false},
  };
  // A port may carry a leading plus sign or leading zeros but must be plain decimal in 1..65535.
  // An IPv6 host needs brackets followed directly by the colon. Empty hosts or ports, spaces, a
  // bare sign, negative values and hex are refused.
  for (const auto& c : cases) EXPECT_EQ(isValidHostPort(c.in), c.ok) << c.in;
}

TEST(Wire, EmptyClipIsPrefixAndSixHundredFiftyBytes) {
  const auto wire = wireOf(Clip{});
  ASSERT_EQ(wire.size(), 4u + 650u);
  // 0x028A is 650: the prefix counts only the payload, not its own four bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 4), (std::vector<std::uint8_t>{0, 0, 2, 0x8A}));
  auto payload = encodeClip(Clip{});
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 4, wire.end()), *payload);
}

TEST(Wire, RoundTripInMemory) {
  const Clip c = sampleClip(4);
  auto wire = wireOf(c);
  SpanReader r(wire);
  auto back = DecodeWireClip(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == c);
  // The offset must land exactly on the end of the wire, so the decoder neither leaves bytes
  // unread nor reads past them.
  EXPECT_EQ(r.offset(), wire.size());
}

TEST(Wire, OverLimitEncodingWritesNothing) {
  // Two frames sharing one buffer: the encoding carries both, just past the limit.
  Clip c;
  c.Width = 3000;
  c.Height = 14000;
  c.Channels = 1;
  // 42000000 bytes per frame make 84000000 for the pair, just over the 83886080-byte limit, so the
  // check must count the same frame twice.
  Bytes frame(std::vector<std::uint8_t>(42000000, 1));
  c.PixelMats = {frame, frame};
  std::vector<std::uint8_t> out;
  VectorWriter w(out);
  auto n = writeWireClip(w, c);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("clip wire encoding of 84000")) << n.error().message();
  EXPECT_TRUE(n.error().message().ends_with(" bytes exceeds limit of 83886080")) << n.error().message();
  // The size is checked before anything is written, so the writer receives no bytes at all.
  EXPECT_TRUE(out.empty());
}

TEST(Wire, OverASocketTheSameBytesAsInMemory) {
  Clip shared = sampleClip(1, 640, 480, 3);
  // Pushing the same Bytes again puts one buffer behind two frames. The socket form must send
  // those pixels twice, as the in-memory form does.
  shared.PixelMats.push_back(shared.PixelMats[0]);
  shared.Guids.push_back(Bytes::copyOf("again"));
  shared.Timestamps.push_back(7);
  struct Case {
    const char* name;
    Clip clip;
  } cases[] = {
      {"empty clip", Clip{}},
      {"small frames", sampleClip(3)},
      {"ten 640x480 colour frames", sampleClip(10, 640, 480, 3)},
      {"one frame twice", shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = wireOf(c.clip);
    Loopback lb;
    auto client = lb.dial();
    auto server = lb.accept();
    ASSERT_TRUE(client && server);
    // The write deadline keeps a stalled write from hanging the test; readAll has its own 30 s
    // limit on the reading side.
    ASSERT_TRUE(client->setWriteDeadline(Clock::now() + 30s));
    Pending writer(
        [&] {
          auto n = writeWireClip(*client, c.clip);
          // Closing after the clip lets readAll end at EOF. The second function also closes the
          // client, which ends a write still blocked.
          client->close();
          return n;
        },
        [&] { client->close(); });
    const auto got = readAll(*server, 30s);
    auto n = writer.get();
    ASSERT_TRUE(n) << n.error().message();
    // The count returned is the whole wire size, prefix included.
    EXPECT_EQ(*n, want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// A writer of its own (parts through the plain write, one by one) takes the bytes in order, and
// its failure is returned as it is.
TEST(Wire, AWritersFailureIsReturnedAsItIs) {
  static const Error broken{"broken pipe"};
  struct CappedWriter final : Writer {
    std::vector<std::uint8_t> got;
    std::size_t cap;
    explicit CappedWriter(std::size_t n) : cap(n) {}
    Result<> write(std::span<const std::uint8_t> buf) override {
      if (buf.empty()) ADD_FAILURE() << "an empty part was written";
      // A part that would take the total past cap fails with broken and stores none of its bytes.
      if (got.size() + buf.size() > cap) return fail(broken);
      got.insert(got.end(), buf.begin(), buf.end());
      return {};
    }
  };
  const Clip c = sampleClip(3, 64, 48, 3);
  const auto want = wireOf(c);
  // Caps of 0, 3 and 4 fail on or just after the 4-byte prefix, half and size - 1 fail inside the
  // payload, and the full size succeeds.
  for (std::size_t cap : {std::size_t{0}, std::size_t{3}, std::size_t{4}, want.size() / 2, want.size() - 1, want.size()}) {
    SCOPED_TRACE(cap);
    CappedWriter w(cap);
    auto n = writeWireClip(w, c);
    // Whatever got through before a failure is a leading run of the expected bytes, in order.
    EXPECT_TRUE(std::equal(w.got.begin(), w.got.end(), want.begin()));
    if (cap == want.size()) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, want.size());
      EXPECT_EQ(w.got, want);
      continue;
    }
    ASSERT_FALSE(n);
    // The writer's own error comes back unwrapped, with the same identity and the same text.
    EXPECT_TRUE(n.error().is(broken));
    EXPECT_EQ(n.error().message(), "broken pipe");
  }
}

TEST(Wire, ArbitraryBytesNeverCrashTheReader) {
  // The fixed seed makes every run replay the same inputs.
  std::mt19937 rng(20261216);
  auto valid = wireOf(sampleClip(2, 4, 3, 3));
  std::size_t decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<std::uint8_t> data;
    switch (iter % 3) {
      case 0: {  // random bytes, random prefix
        data.resize(rng() % 700);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        break;
      }
      case 1: {  // random body under a prefix that tells its true length
        std::vector<std::uint8_t> body(rng() % 700);
        for (auto& b : body) b = static_cast<std::uint8_t>(rng());
        data = prefixOf(static_cast<std::uint32_t>(body.size()));
        data.insert(data.end(), body.begin(), body.end());
        break;
      }
      default: {  // a real wire clip with a few bytes changed or cut short
        data = valid;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // Flips start at index 4, so the prefix still states the true length; a quarter of these
        // inputs are also cut short.
        for (int f = 0; f < flips; ++f) data[4 + rng() % (data.size() - 4)] = static_cast<std::uint8_t>(rng());
        if (rng() % 4 == 0) data.resize(rng() % data.size());
        break;
      }
    }
    SpanReader r(data);
    auto c = DecodeWireClip(r);
    if (c) ++decoded;
    // The only demand on garbage is that the reader stays within the data; how many inputs decode
    // is merely reported.
    EXPECT_LE(r.offset(), data.size());
  }
  SUCCEED() << decoded << " of the inputs decoded";
}

struct DecodeCase {
  std::string name;
  std::vector<std::uint8_t> sent;
  bool holdOpen;  // the peer keeps the connection open after writing
  std::string wantErr;
  // Null means only the message text is checked.
  const Error* wantIs;
};

TEST(Wire, DecodeWireClipFromSocketTable) {
  const Clip sample = sampleClip(2);
  auto payload = encodeClip(sample);
  ASSERT_TRUE(payload);
  // n is the real payload length, so the prefix-only and half-payload rows claim a full payload
  // that never arrives.
  const std::uint32_t n = static_cast<std::uint32_t>(payload->size());
  auto with = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::uint8_t> half(payload->begin(), payload->begin() + payload->size() / 2);
  // An EOF before any byte, or right after a complete prefix, stays EOF; one inside the prefix or
  // payload becomes unexpected EOF. Over-limit prefixes are refused while the peer holds the
  // connection open, so the decoder must not wait for a payload. A zero prefix reports EOF even
  // with the connection open.
  const std::vector<DecodeCase> cases = {
      {"nothing", {}, false, "EOF", &ErrEOF},
      {"two bytes of the prefix", {0, 0}, false, "unexpected EOF", &ErrUnexpectedEOF},
      {"prefix only", prefixOf(n), false, "EOF", &ErrEOF},
      {"prefix and part of the payload", with(prefixOf(n), half), false, "unexpected EOF", &ErrUnexpectedEOF},
      {"prefix over the limit, payload never read", prefixOf(83886081), true,
       "clip wire length 83886081 exceeds limit of 83886080", nullptr},
      {"prefix FF FF FF FF", prefixOf(0xFFFFFFFFu), true, "clip wire length 4294967295 exceeds limit of 83886080",
       nullptr},
      {"prefix of zero", prefixOf(0), true, "EOF", &ErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    auto client = lb.dial();
    auto server = lb.accept();
    ASSERT_TRUE(client && server);
    if (!c.sent.empty()) {
      ASSERT_TRUE(client->write(c.sent));
    }
    if (!c.holdOpen) client->close();
    // A 20 s deadline against a 10 s bound below means a decoder that waits on the open connection
    // fails the timing check instead of hanging the test.
    ASSERT_TRUE(server->setReadDeadline(Clock::now() + 20s));
    const auto start = Clock::now();
    auto r = DecodeWireClip(*server);
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r.error().message(), c.wantErr);
    if (c.wantIs) {
      EXPECT_TRUE(r.error().is(*c.wantIs));
    }
  }
}

TEST(Wire, BytesAfterTheValueInsideThePayloadAreIgnored) {
  const Clip sample = sampleClip(2);
  auto payload = encodeClip(sample);
  ASSERT_TRUE(payload);
  std::vector<std::uint8_t> padded = *payload;
  // The 100 filler bytes lie inside the claimed length, after the encoded value; the decoder must
  // consume them and ignore them.
  for (int i = 0; i < 100; ++i) padded.push_back(static_cast<std::uint8_t>(0xEE));
  auto wire = prefixOf(static_cast<std::uint32_t>(padded.size()));
  wire.insert(wire.end(), padded.begin(), padded.end());
  // NEXT follows the payload and stays on the socket only if the decoder reads exactly the
  // prefix's length.
  const std::string after = "NEXT";
  wire.insert(wire.end(), after.begin(), after.end());

  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  ASSERT_TRUE(client->write(wire));
  auto r = DecodeWireClip(*server);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r == sample);
  // Nothing after the N bytes was read.
  client->close();
  EXPECT_EQ(textOf(readAll(*server)), after);
}

TEST(Wire, GarbagePayloadFailsWithTheDecodersError) {
  std::vector<std::uint8_t> garbage(300, 0x55);
  auto wire = prefixOf(300);
  wire.insert(wire.end(), garbage.begin(), garbage.end());
  SpanReader r(wire);
  auto back = DecodeWireClip(r);
  ASSERT_FALSE(back);
  // Either error is accepted, depending on where the decoder gives up on the filler.
  EXPECT_TRUE(back.error().is(ErrMalformedRecord) || back.error().is(ErrUnexpectedEOF)) << back.error().message();
}

TEST(Wire, ShortByteStringsAreNotSlicesOfThePayload) {
  // Ids and salt that were slices would keep the whole payload alive after decryption has
  // replaced the frames; the frames themselves stay slices.
  Clip c = sampleClip(3, 64, 48, 3);
  // Salt and comparison ids add more short byte strings whose storage is checked below.
  c.Salt = Bytes::copyOf("0123456789abcdef");
  c.Comparisons = {{c.Guids[0], c.Guids[1], 5, 25}, {c.Guids[1], c.Guids[2], 6, 25}};
  const auto wire = wireOf(c);
  const std::span<const std::uint8_t> payload = std::span(wire).subspan(wireHeaderSize);
  const auto& px0 = c.PixelMats[0];
  // The offset of the first frame's pixels inside the payload, found by searching for those bytes.
  const std::size_t firstFrame =
      static_cast<std::size_t>(std::search(payload.begin(), payload.end(), px0.begin(), px0.end()) - payload.begin());
  ASSERT_LT(firstFrame, payload.size());
  // The stream form reads the value message into a buffer of its own: its body only.
  const std::size_t valueAt = 646;
  // The byte at valueAt starts a count. Up to 0x7f it is the count itself; otherwise 256 minus it
  // is the number of count bytes that follow. So 0xFE means two more bytes, and the body begins
  // three bytes past valueAt.
  const std::size_t bodyAt = valueAt + (payload[valueAt] <= 0x7f ? 1 : 1 + (256 - payload[valueAt]));
  struct Form {
    const char* name;
    std::function<Result<Clip>()> decode;
    std::size_t bufferAt;  // where the decoder's buffer begins in the payload
  };
  SpanReader wr(wire);
  SpanReader sr(payload);
  // The stream form decodes straight from the payload, without the prefix.
  RecordDecoder dec(sr);
  const Form forms[] = {{"wire clip", [&] { return DecodeWireClip(wr); }, 0},
                        {"stream", [&] { return dec.decode(); }, bodyAt}};
  for (const auto& f : forms) {
    auto back = f.decode();
    ASSERT_TRUE(back) << f.name << ": " << back.error().message();
    EXPECT_TRUE(*back == c) << f.name;
    // The decoded first frame sits firstFrame - bufferAt bytes into the decoder's buffer, so
    // stepping back that far finds the buffer's start. For example, with firstFrame 700 and
    // bufferAt 650, the start is 50 bytes before the frame.
    const std::uint8_t* start = back->PixelMats[0].data() - (firstFrame - f.bufferAt);
    // The buffer runs from bufferAt to the end of the payload.
    const std::uint8_t* end = start + (payload.size() - f.bufferAt);
    const auto inside = [&](const Bytes& b) { return b.data() >= start && b.data() < end; };
    // Frames must point into that buffer; ids, comparison ids and salt must point elsewhere.
    for (const auto& px : back->PixelMats) EXPECT_TRUE(inside(px)) << f.name;
    for (const auto& id : back->Guids) EXPECT_FALSE(inside(id)) << f.name;
    for (const auto& cmp : back->Comparisons) EXPECT_FALSE(inside(cmp.Guid1) || inside(cmp.Guid2)) << f.name;
    EXPECT_FALSE(inside(back->Salt)) << f.name;
  }
}

TEST(Send, DeliversTokenLineAndWireClip) {
  TokenScope t(kToken);
  Loopback lb;
  const Clip c = sampleClip(3);
  Pending got(
      [&] {
        auto s = lb.accept();
        return s ? readAll(*s) : std::vector<std::uint8_t>{};
      },
      [&] { lb.ln->close(); });
  // Send connects, writes the token line and then the wire clip; the peer collects everything
  // until Send closes.
  auto r = Send(c, lb.addr);
  ASSERT_TRUE(r) << r.error().message();
  auto bytes = got.get();
  const std::string line = std::string(kToken) + "\n";
  ASSERT_GT(bytes.size(), line.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + line.size()), line);
  SpanReader sr(std::span<const std::uint8_t>(bytes).subspan(line.size()));
  auto back = DecodeWireClip(sr);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == c);
  // After the token line, the rest decodes to the clip with nothing left over.
  EXPECT_EQ(sr.offset(), bytes.size() - line.size());
}

TEST(Send, Failures) {
  const std::string refused = refusedAddr();
  {
    TokenScope t(kToken);
    // Port 0 and an unbracketed IPv6 address fail the address check before any dial.
    auto r = Send(sampleClip(1), "127.0.0.1:0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid send address: 127.0.0.1:0");
    r = Send(sampleClip(1), "::1:8083");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid send address: ::1:8083");
  }
  {
    TokenScope t(kToken);
    auto r = Send(sampleClip(1), refused);
    ASSERT_FALSE(r);
    // Send wraps the dial error once more with the target address.
    EXPECT_EQ(r.error().message(), "dial " + refused + ": dial tcp " + refused + ": connect: connection refused");
  }
  {
    TokenScope t(kToken);
    auto r = Send(sampleClip(1), "no-such-host.invalid:8083");
    ASSERT_FALSE(r);
    // Names under .invalid never resolve, so only the start of the lookup error is fixed.
    EXPECT_TRUE(r.error().message().starts_with("dial no-such-host.invalid:8083: dial tcp: lookup no-such-host.invalid"))
        << r.error().message();
  }
  {
    // Without a token the connection opens and closes with nothing written.
    TokenScope t("");
    Loopback lb;
    Pending got(
        [&] {
          auto s = lb.accept();
          // An accept failure yields one byte, so the empty check below passes only when a
          // connection was accepted and carried nothing.
          return s ? readAll(*s) : std::vector<std::uint8_t>{1};
        },
        [&] { lb.ln->close(); });
    auto r = Send(sampleClip(1), lb.addr);
    ASSERT_FALSE(r);
    // The token check comes after connecting, so the error names the address and the peer sees an
    // accept followed by a close.
    EXPECT_EQ(r.error().message(), "auth write to " + lb.addr + ": auth: no token configured (fail-closed)");
    EXPECT_TRUE(got.get().empty());
  }
}

TEST(Send, OverLimitClipLeavesOnlyTheTokenLine) {
  TokenScope t(kToken);
  Clip c;
  c.Width = 3000;
  c.Height = 14000;
  c.Channels = 1;
  Bytes frame(std::vector<std::uint8_t>(42000000, 1));
  c.PixelMats = {frame, frame};
  Loopback lb;
  Pending got(
      [&] {
        auto s = lb.accept();
        return s ? readAll(*s) : std::vector<std::uint8_t>{};
      },
      [&] { lb.ln->close(); });
  // The token line is already out when encoding finds the clip over the limit, so the peer gets
  // the line and nothing more.
  auto r = Send(c, lb.addr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("encode to " + lb.addr + ": clip wire encoding of "))
      << r.error().message();
  EXPECT_EQ(textOf(got.get()), std::string(kToken) + "\n");
}

TEST(Send, ReceiverGoneMidClipFails) {
  TokenScope t(kToken);
  Loopback lb;
  // Reads the token line, then closes without reading the clip.
  Pending peer(
      [&] {
        auto s = lb.accept();
        if (!s) return;
        std::uint8_t buf[64];
        (void)s->read(buf);
        s->close();
      },
      [&] { lb.ln->close(); });
  // 50 frames of 640 x 480 x 3 come to 46080000 pixel bytes, so Send is still writing when the
  // peer closes and the failure comes from a write.
  Clip big = sampleClip(50, 640, 480, 3);
  auto r = Send(big, lb.addr);
  peer.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("encode to " + lb.addr + ": write tcp ")) << r.error().message();
}

TEST(SendClipRetry, PausesAndAttemptLines) {
  TokenScope t(kToken);
  const std::string addr = refusedAddr();
  struct Case {
    int attempts;
    int wantLines;
    std::chrono::milliseconds minTook, maxTook;
    int shownAttempts;
  } cases[] = {
      {6, 5, 1600ms, 5000ms, 6}, {0, 0, 0ms, 1000ms, 1}, {-3, 0, 0ms, 1000ms, 1},
      {1, 0, 0ms, 1000ms, 1},    {2, 1, 100ms, 1500ms, 2},
  };
  // Pauses double from 100 ms and stop growing at 500 ms, one after each failed attempt but the
  // last. Six attempts give five lines and 1700 ms of waiting, bounded below by 1600 ms. Attempts
  // of 0, -3 and 1 make one attempt, log nothing and report 1 attempt; each log line shows the
  // attempts argument as passed.
  const char* delays[] = {"100ms", "200ms", "400ms", "500ms", "500ms"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    log::CaptureForTest cap;
    const auto start = Clock::now();
    auto r = SendClipRetry(sampleClip(1), addr, c.attempts);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    const std::string cause = "dial " + addr + ": dial tcp " + addr + ": connect: connection refused";
    EXPECT_EQ(r.error().message(),
              "send to " + addr + " failed after " + std::to_string(c.shownAttempts) + " attempts: " + cause);
    const auto lines = cap.lines();
    ASSERT_EQ(static_cast<int>(lines.size()), c.wantLines);
    for (int i = 0; i < c.wantLines; ++i) {
      EXPECT_EQ(lines[i], fmt::format("send to {} failed (attempt {}/{}): {}; retrying in {}", addr, i + 1,
                                      c.attempts, cause, delays[i]));
    }
    EXPECT_GE(took, c.minTook);
    EXPECT_LT(took, c.maxTook);
  }
}

TEST(SendClipRetry, OneAttemptWhenAttemptsIsZero) {
  // Without a sender token every attempt connects and fails; the peer counts connections.
  TokenScope t("");
  Loopback lb;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  Pending acceptor(
      [&] {
        while (!stop) {
          auto c = lb.ln->accept();
          if (!c) return;
          ++accepted;
        }
      },
      [&] {
        stop = true;
        lb.ln->close();
      });
  for (auto [attempts, want] : {std::pair{0, 1}, std::pair{-1, 1}, std::pair{3, 3}}) {
    accepted = 0;
    log::CaptureForTest cap;
    auto r = SendClipRetry(sampleClip(1), lb.addr, attempts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with("auth: no token configured (fail-closed)"));
    const auto deadline = Clock::now() + 5s;
    while (accepted < want && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(accepted.load(), want) << attempts;
    // One log line per retried attempt, so one fewer than the connections.
    EXPECT_EQ(static_cast<int>(cap.lines().size()), want - 1);
  }
  // Setting stop and closing the listener end the acceptor loop, so get can return.
  stop = true;
  lb.ln->close();
  acceptor.get();
}

TEST(SendClipRetry, SucceedsAfterTheReceiverComesUp) {
  TokenScope t(kToken);
  const std::string addr = refusedAddr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const Clip c = sampleClip(2);
  log::CaptureForTest cap;
  auto sender = std::async(std::launch::async, [&] { return SendClipRetry(c, addr, 6); });
  // 250 ms covers the first attempt and at least its 100 ms pause, so at least one failure is
  // logged before the listener appears. The bound of four leaves slack for slow scheduling.
  std::this_thread::sleep_for(250ms);
  auto ln = TcpListener::listen(addr);
  // The freed port may have been taken by another process in the meantime.
  if (!ln) GTEST_SKIP() << "port taken meanwhile: " << ln.error().message();
  // Should the sender give up first, the accept is woken.
  Pending s([&] { return (*ln)->accept(); }, [&] { (*ln)->close(); });
  auto conn = s.get();
  ASSERT_TRUE(conn);
  auto bytes = readAll(**conn);
  auto r = sender.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(cap.lines().size(), 1u);
  EXPECT_LE(cap.lines().size(), 4u);
  // The token plus its line feed.
  const std::size_t skip = kToken.size() + 1;
  ASSERT_GT(bytes.size(), skip);
  SpanReader sr(std::span<const std::uint8_t>(bytes).subspan(skip));
  auto back = DecodeWireClip(sr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == c);
}

TEST(SendClipRetry, FirstAttemptSucceedsSilently) {
  TokenScope t(kToken);
  Loopback lb;
  Pending got(
      [&] {
        auto s = lb.accept();
        return s ? readAll(*s).size() : 0;
      },
      [&] { lb.ln->close(); });
  log::CaptureForTest cap;
  ASSERT_TRUE(SendClipRetry(sampleClip(1), lb.addr, 6));
  EXPECT_GT(got.get(), 0u);
  // Success on the first attempt logs nothing.
  EXPECT_TRUE(cap.lines().empty());
}

TEST(SendClipRetry, TokenNeverInErrorOrLog) {
  TokenScope t(kToken);
  const std::string addr = refusedAddr();
  log::CaptureForTest cap;
  // Two attempts give one retry log line and a final error; neither may contain the token.
  auto r = SendClipRetry(sampleClip(1), addr, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace ulmar
