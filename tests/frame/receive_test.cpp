/*
 * Drives HandleClipConn over loopback TCP. A client writes a token line and then a wire-encoded
 * clip; the handler authenticates, decodes, validates and optionally admits the clip against a
 * memory account, hands it to a callback, and closes the connection. The tests check the single
 * log line the handler writes, with the peer address filled in, and the MalformedAttempts counter.
 * Further cases cover closing only after the callback returns, exceptions thrown in the callback,
 * many concurrent senders, SendClipRetry delivery, per-source rejection caps, and a sender running
 * in a separate process.
 */
#include "frame/receive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "frame/validate.h"
#include "frame/wire.h"
#include "platform/log.h"
#include "platform/memory_account.h"
#include "tests/frame/transfer_fixture.h"
#include "tests/support/child.h"
#include "tests/support/pending.h"

namespace ulmar {
namespace {

using namespace ulmar::testing;

constexpr std::string_view kToken = "rec3ive-t0ken";

// Encodes the clip, length prefix included, into a byte vector and fails the test if encoding
// fails.
std::vector<std::uint8_t> wireOf(const Clip& c) {
  std::vector<std::uint8_t> out;
  VectorWriter w(out);
  EXPECT_TRUE(writeWireClip(w, c));
  return out;
}

std::vector<std::uint8_t> cat(std::string_view a, const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Holds what one served connection produced; fnReturned is stamped after the callback's extra work
// and is compared with the client's EOF time.
struct Served {
  std::vector<Clip> clips;
  Clock::time_point fnReturned{};
};

// Accepts one connection and serves it with HandleClipConn on this thread.
Served serveOne(Loopback& lb, MalformedAttempts* rej, std::function<void()> inFn = {}) {
  Served s;
  auto conn = lb.accept();
  // The clip is stored before inFn runs, so a throwing inFn still leaves it recorded.
  HandleClipConn(std::move(conn), rej, [&](Clip c) {
    s.clips.push_back(std::move(c));
    if (inFn) inFn();
    s.fnReturned = Clock::now();
  });
  return s;
}

Clip malformedClip() {
  Clip c = sampleClip(2, 2, 2, 3);
  // A 13-byte pixel buffer in frame 1 lets the clip decode but makes it fail validation, which is
  // what the rejection counter sees.
  c.PixelMats[1] = Bytes::copyOf("thirteen byte");
  return c;
}

struct ReceiveCase {
  std::string name;
  std::string receiverToken;
  std::vector<std::uint8_t> sent;
  std::string wantLine;  // with {} for the peer's address; empty: nothing logged
  int wantCounted;
  int wantCalls;
};

TEST(HandleClipConn, ReceiveTable) {
  const std::string line = std::string(kToken) + "\n";
  const Clip valid = sampleClip(3);
  std::vector<std::uint8_t> half = wireOf(valid);
  // Cutting the encoding in half leaves the length prefix claiming more bytes than arrive, which
  // gives the unexpected-EOF case.
  half.resize(half.size() / 2);
  const std::vector<ReceiveCase> cases = {
      {"valid clip", std::string(kToken), cat(line, wireOf(valid)), "", 0, 1},
      {"clip without frames", std::string(kToken), cat(line, wireOf(Clip{})), "", 0, 1},
      {"wrong token", std::string(kToken), cat("not-the-token\n", wireOf(valid)),
       "decode error from {}: authenticate: token mismatch", 0, 0},
      {"no token on the receiver", "", cat(line, wireOf(valid)),
       "decode error from {}: auth: no token configured on receiver (fail-closed)", 0, 0},
      {"token line too long", std::string(kToken), cat(std::string(5000, 'x'), {}),
       "decode error from {}: auth handshake read: auth handshake line exceeds limit", 0, 0},
      {"gone before the line feed", std::string(kToken), cat(kToken, {}), "decode error from {}: auth handshake read: EOF",
       0, 0},
      {"token line, then close", std::string(kToken), cat(line, {}), "decode error from {}: EOF", 0, 0},
      {"prefix over the limit", std::string(kToken), cat(line, {0x05, 0x00, 0x00, 0x01}),
       "decode error from {}: clip wire length 83886081 exceeds limit of 83886080", 0, 0},
      {"data ends early", std::string(kToken), cat(line, half), "decode error from {}: unexpected EOF", 0, 0},
      {"malformed clip", std::string(kToken), cat(line, wireOf(malformedClip())),
       "malformed clip rejected from {} (attempt #1)", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the receiver's token for this case only; an empty one makes the handler fail closed.
    TokenScope t(c.receiverToken);
    auto rej = NewMalformedAttempts();
    Loopback lb;
    log::CaptureForTest cap;
    Pending server([&] { return serveOne(lb, rej.get()); }, [&] { lb.ln->close(); });
    auto client = lb.dial();
    ASSERT_TRUE(client);
    // The handler logs its remote address, which is this client's local address.
    const std::string peer = client->localAddr();
    (void)client->write(c.sent);
    (void)client->closeWrite();
    // The handler closes the connection whatever happened.
    (void)readAll(*client);
    Served s = server.get();
    EXPECT_EQ(static_cast<int>(s.clips.size()), c.wantCalls);
    // Only the valid clip is compared by content; the frameless clip only has to arrive.
    if (c.wantCalls == 1 && c.name == "valid clip") {
      EXPECT_TRUE(s.clips[0] == valid);
    }
    EXPECT_EQ(rej->Total(), c.wantCounted);
    const auto lines = cap.lines();
    if (c.wantLine.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format(fmt::runtime(c.wantLine), peer));
    }
    // No log line may contain the token, whatever the outcome.
    for (const auto& l : lines) EXPECT_EQ(l.find(kToken), std::string::npos);
  }
}

TEST(HandleClipConn, GarbagePayloadIsADecodeError) {
  TokenScope t(kToken);
  Loopback lb;
  log::CaptureForTest cap;
  Pending server([&] { return serveOne(lb, nullptr); }, [&] { lb.ln->close(); });
  auto client = lb.dial();
  // The prefix bytes 0,0,1,0 read big-endian, the order the over-limit case uses, give 256, which
  // matches the 256 filler bytes. The length check therefore passes, and decoding itself has to
  // fail.
  std::vector<std::uint8_t> garbage(4 + 256, 0x55);
  garbage[0] = garbage[1] = garbage[3] = 0;
  garbage[2] = 1;
  ASSERT_TRUE(client->write(cat(std::string(kToken) + "\n", garbage)));
  client->close();
  EXPECT_TRUE(server.get().clips.empty());
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The client's port is not captured here, so only the fixed start of the line is checked.
  EXPECT_TRUE(lines[0].starts_with("decode error from 127.0.0.1:")) << lines[0];
}

TEST(HandleClipConn, ConnectionClosesOnlyAfterTheCallbackReturned) {
  TokenScope t(kToken);
  Loopback lb;
  Pending server([&] { return serveOne(lb, nullptr, [] { std::this_thread::sleep_for(300ms); }); },
                 [&] { lb.ln->close(); });
  auto client = lb.dial();
  ASSERT_TRUE(client->write(cat(std::string(kToken) + "\n", wireOf(sampleClip(2)))));
  (void)readAll(*client);
  // The client sees EOF only when the handler closes, so with a 300 ms callback that EOF must come
  // no earlier than the callback's return.
  const auto eofAt = Clock::now();
  Served s = server.get();
  ASSERT_EQ(s.clips.size(), 1u);
  EXPECT_GE(eofAt, s.fnReturned);
}

TEST(HandleClipConn, FaultInsideTheCallbackIsCaught) {
  TokenScope t(kToken);
  Loopback lb;
  log::CaptureForTest cap;
  Pending server([&] { return serveOne(lb, nullptr, [] { throw std::runtime_error("boom"); }); },
                 [&] { lb.ln->close(); });
  auto client = lb.dial();
  const std::string peer = client->localAddr();
  ASSERT_TRUE(client->write(cat(std::string(kToken) + "\n", wireOf(sampleClip(1)))));
  // Nothing is written back; the read ends when the handler closes after catching the exception.
  EXPECT_TRUE(readAll(*client).empty());
  Served s = server.get();  // returned normally
  EXPECT_EQ(s.clips.size(), 1u);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "panic while ingesting clip from " + peer + ": boom");
}

TEST(HandleClipConn, MalformedWithoutCounterIsNeitherCountedNorLogged) {
  TokenScope t(kToken);
  Loopback lb;
  log::CaptureForTest cap;
  Pending server([&] { return serveOne(lb, nullptr); }, [&] { lb.ln->close(); });
  auto client = lb.dial();
  ASSERT_TRUE(client->write(cat(std::string(kToken) + "\n", wireOf(malformedClip()))));
  client->close();
  EXPECT_TRUE(server.get().clips.empty());
  EXPECT_TRUE(cap.lines().empty());
}

TEST(HandleClipConn, SendAndRetryArriveEqual) {
  TokenScope t(kToken);
  Loopback lb;
  const Clip c = sampleClip(5, 64, 48, 3);
  Pending server([&] { return serveOne(lb, nullptr); }, [&] { lb.ln->close(); });
  // Sends through the retrying client path and checks that the clip survives encoding and decoding
  // unchanged.
  ASSERT_TRUE(SendClipRetry(c, lb.addr, 6));
  Served s = server.get();
  ASSERT_EQ(s.clips.size(), 1u);
  EXPECT_TRUE(s.clips[0] == c);
}

TEST(HandleClipConn, ManySendersAtOnce) {
  TokenScope t(kToken);
  Loopback lb;
  constexpr int kSenders = 16;
  auto rej = NewMalformedAttempts();
  std::mutex mu;
  std::vector<std::string> sources;
  std::vector<std::thread> handlers;
  Pending acceptor(
      [&] {
        for (int i = 0; i < kSenders; ++i) {
          auto conn = lb.accept();
          if (!conn) return;
          // Each connection gets its own handler thread so that all senders are served at once;
          // these threads are joined only after the acceptor returns.
          handlers.emplace_back([&, conn = std::move(conn)]() mutable {
            HandleClipConn(std::move(conn), rej.get(), [&](Clip c) {
              // Callbacks run on several handler threads, so sources is guarded by mu.
              std::lock_guard lk(mu);
              sources.push_back(c.SourceData);
            });
          });
        }
      },
      [&] { lb.ln->close(); });
  std::vector<std::future<Result<>>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::async(std::launch::async, [&, i] {
      Clip c = sampleClip(2);
      c.SourceData = "cam" + std::to_string(i);
      return SendClipRetry(c, lb.addr, 6);
    }));
  }
  for (auto& f : senders) EXPECT_TRUE(f.get());
  acceptor.get();
  for (auto& h : handlers) h.join();
  EXPECT_EQ(sources.size(), static_cast<std::size_t>(kSenders));
  EXPECT_EQ(rej->Total(), 0);
}

// A node that counts its clips: the clip holds what it costs from its prefix on, a clip that
// finds no room waits without reading until there is, and a stop ends the wait with a line.
TEST(HandleClipConn, AdmissionTable) {
  struct Case {
    std::string name;
    std::uint64_t capacity;
    std::uint64_t heldBefore;  // by others, given back after 300 ms when releaseAfter
    bool releaseAfter;
    bool stopInstead;
    bool wantClip;
  };
  // With capacity 10, the clip's cost exceeds the whole account, yet an account with nothing else
  // held still admits it.
  const std::vector<Case> cases = {
      {"room at once", 1 << 20, 0, false, false, true},
      {"waits for a release", 1 << 20, 1 << 20, true, false, true},
      {"larger than the room, alone", 10, 0, false, false, true},
      {"stopped while waiting", 1 << 20, 1 << 20, false, true, false},
  };
  const Clip clip = sampleClip(2, 4, 4, 3);
  const std::vector<std::uint8_t> wire = wireOf(clip);
  // The cost function is applied to the payload without the header, so the clip's hold is 3 ×
  // payload bytes.
  const std::uint64_t payload = wire.size() - wireHeaderSize;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenScope t(kToken);
    Loopback lb;
    log::CaptureForTest cap;
    MemoryAccount account(c.capacity);
    std::optional<MemoryHold> others;
    // Other holders take capacity first; at 1 << 20 they fill the account, so the clip has to
    // wait.
    if (c.heldBefore > 0) others = MemoryHold::take(account, c.heldBefore, MemoryAccount::Kind::Peer);
    std::stop_source stop;
    const ClipAdmission admit{account, [](std::uint64_t n) { return 3 * n; }, stop.get_token()};
    std::uint64_t heldInCallback = 0, clipHeld = 0;
    std::size_t calls = 0;
    Pending server(
        [&] {
          HandleClipConn(
              lb.accept(), nullptr,
              [&](Clip got) {
                ++calls;
                heldInCallback = account.held();
                clipHeld = got.Held ? got.Held->bytes() : 0;
              },
              &admit);
          return 0;
        },
        [&] { lb.ln->close(); });
    auto client = lb.dial();
    const std::string peer = client->localAddr();
    ASSERT_TRUE(client->write(cat(std::string(kToken) + "\n", wire)));
    if (c.heldBefore > 0) {
      // Polls for up to about 10 s until the handler waits at the prefix, then checks that it
      // stays blocked for 300 ms without calling back.
      for (int k = 0; k < 1000 && account.waiting() == 0; ++k) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(account.waiting(), 1u) << "waits at the prefix";
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(calls, 0u);
      // Dropping the other hold frees room for the waiting clip; a stop request instead ends the
      // wait with a decode error.
      if (c.releaseAfter) others.reset();
      if (c.stopInstead) stop.request_stop();
    }
    (void)server.get();
    EXPECT_EQ(calls, c.wantClip ? 1u : 0u);
    if (c.wantClip) {
      EXPECT_EQ(clipHeld, 3 * payload);
      // While the callback runs, the account holds exactly the clip's cost, since the other hold
      // was either released or never taken.
      EXPECT_EQ(heldInCallback, 3 * payload);
    }
    others.reset();
    EXPECT_EQ(account.held(), 0u) << "given back once the clip is gone";
    if (c.stopInstead) {
      const auto lines = cap.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "decode error from " + peer + ": node shutting down before the clip was read");
    }
  }
}

TEST(MalformedAttempts, CountsPerSourceUpToTheCap) {
  auto rej = NewMalformedAttempts();
  log::CaptureForTest cap;
  // Each source address keeps its own running count, which Reject returns and the log line shows
  // as the attempt number.
  EXPECT_EQ(rej->Reject("10.0.0.1:1000"), 1);
  EXPECT_EQ(rej->Reject("10.0.0.1:1000"), 2);
  EXPECT_EQ(cap.lines().back(), "malformed clip rejected from 10.0.0.1:1000 (attempt #2)");
  // Together with the first source these make 256 tracked sources, and the total counts all 257
  // rejections.
  for (int i = 1; i < 256; ++i) EXPECT_EQ(rej->Reject("10.0.1.1:" + std::to_string(i)), 1);
  EXPECT_EQ(rej->Total(), 257);
  cap.clear();
  // A new source past the cap gets 0 and a cap line, but it still adds to the total.
  EXPECT_EQ(rej->Reject("[::1]:9"), 0);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"malformed clip rejected from [::1]:9 (tracked-sources cap reached)"});
  EXPECT_EQ(rej->Total(), 258);
  // A source already entered is still counted under its name.
  EXPECT_EQ(rej->Reject("10.0.0.1:1000"), 3);
  // The untracked source stays at 0 when it repeats, and the total now counts 260.
  EXPECT_EQ(rej->Reject("[::1]:9"), 0);
  EXPECT_EQ(rej->Total(), 260);
}

TEST(MalformedAttempts, ConcurrentRejectsAllCount) {
  auto rej = NewMalformedAttempts();
  log::CaptureForTest cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Eight threads each use ten sources, 80 in all, which is under the cap; every one of the
      // 800 rejections must be counted and logged once.
      for (int i = 0; i < 100; ++i) rej->Reject(fmt::format("h{}:{}", t, i % 10));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(rej->Total(), 800);
  EXPECT_EQ(cap.lines().size(), 800u);
}

TEST(RemoteAddr, UnknownWithoutConnection) { EXPECT_EQ(remoteAddr(nullptr), "<unknown>"); }

// Runs only as the child of ClipFromAnotherProcessArrivesEqual.
TEST(CrossProcess, ChildSends) {
  const char* target = std::getenv("ULMAR_TEST_SEND_TARGET");
  const char* token = std::getenv("ULMAR_TEST_SEND_TOKEN");
  if (!target || !token) GTEST_SKIP() << "child side of the cross-process test";
  // Takes the token from the parent so that both sides agree.
  SetAuthToken(token);
  auto r = SendClipRetry(sampleClip(5, 64, 48, 3), target, 6);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(CrossProcess, ClipFromAnotherProcessArrivesEqual) {
  TokenScope t(kToken);
  // The port is free when the child starts, so its first attempts are refused and retried.
  std::string addr;
  {
    // Binds a loopback port to learn a free address, then releases it for the child to target.
    Loopback probe;
    addr = probe.addr;
    probe.ln->close();
  }
  // Re-runs this test binary, limited to the child test, and passes the target and token through
  // the environment.
  testing::Child child({"/proc/self/exe", "--gtest_filter=CrossProcess.ChildSends"},
                      {"ULMAR_TEST_SEND_TARGET=" + addr, "ULMAR_TEST_SEND_TOKEN=" + std::string(kToken)});
  ASSERT_GT(child.pid(), 0);

  // Gives the child time to start connecting before the listener exists.
  std::this_thread::sleep_for(150ms);
  auto ln = TcpListener::listen(addr);
  if (!ln) {
    // Waits for the child before skipping, so no process is left behind.
    child.waitExit(60s);
    GTEST_SKIP() << "port taken meanwhile: " << ln.error().message();
  }
  auto conn = (*ln)->accept();
  ASSERT_TRUE(conn);
  std::vector<Clip> got;
  HandleClipConn(std::move(*conn), nullptr, [&](Clip c) { got.push_back(std::move(c)); });
  const std::optional<int> status = child.waitExit(60s);
  ASSERT_TRUE(status.has_value()) << child.err();
  // The child's exit code carries the result of its own assertions, and its output is printed on
  // failure.
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == sampleClip(5, 64, 48, 3));
}

}  // namespace
}  // namespace ulmar
