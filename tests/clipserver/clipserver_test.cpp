/*
 * Tests for the clip server, each one driving a real server on a loopback port through the shared
 * fixture and watching its effects from outside. A test starts the server, connects as a sender,
 * writes clips or broken streams, and then polls the connection slots (connSem), the count of
 * running connection tasks (acceptWg), the malformed-clip counter and the captured log lines until
 * they reach the expected values. Tests that exhaust file descriptors check that a failed accept
 * is logged, retried after a pause, and that cancellation cuts that pause short.
 */
#include "clipserver/clipserver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoding/definition.h"
#include "encoding/message.h"
#include "encoding/scalar.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/context.h"
#include "platform/log.h"
#include "platform/tcp.h"
#include "platform/waitgroup.h"
#include "tests/support/clips.h"

namespace ulmar::clipserver {
namespace {

using namespace std::chrono_literals;

// Polls every 5ms until pred holds or the limit passes, then checks once more, so a condition that
// turns true right at the deadline still counts. A pred that holds at once returns true without
// sleeping.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Two calls with the same source must give equal clips, since tests compare a received clip
// against a freshly made one.
Clip smallClip(const std::string& source) { return ulmar::testing::flatClip({2, 2, 3, 2}, source, 100); }

// Counts the captured log lines that start with prefix. Tests use it to check that a message was
// logged exactly once, or not at all.
int countPrefix(const log::CaptureForTest& cap, std::string_view prefix) {
  int n = 0;
  for (const auto& l : cap.lines())
    if (l.starts_with(prefix)) ++n;
  return n;
}

// One clip server on a free loopback port, with the node programs' capacities.
class ClipServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connections written by hand must open with this same token followed by a newline, as the
    // later tests do.
    SetAuthToken("server-token");
    // Port 0 makes the system pick a free port, which is read back into addr.
    auto l = TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    // The server's tasks are detached and may outlive the test body: never freed.
    ln = l->release();
    addr = "127.0.0.1:" + std::to_string(ln->port());
    connSem = new ConnSem(connLimit);
    clipChan = new ClipChan(clipChanCap);
    acceptWg = new WaitGroup();
    rejected = new std::shared_ptr<MalformedAttempts>(NewMalformedAttempts());
  }
  void TearDown() override {
    ctx.cancel();
    clipChan->close();
    // Connection tasks must not log while the process tears its logger down.
    EXPECT_TRUE(eventually([&] { return acceptWg->count() == 0; }));
    // A short extra margin after the count reaches zero, before the fixture and the logger are
    // destroyed.
    std::this_thread::sleep_for(20ms);
  }

  void startServer() { start(Server{*ln, *connSem, *acceptWg, **rejected, *clipChan}, ctx); }

  // A connection that holds a slot: it sends nothing.
  std::unique_ptr<TcpConn> silentPeer() {
    auto c = dialTcp(addr, 5s);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  log::CaptureForTest cap;
  Context ctx;
  TcpListener* ln = nullptr;
  std::string addr;
  ConnSem* connSem = nullptr;
  ClipChan* clipChan = nullptr;
  WaitGroup* acceptWg = nullptr;
  std::shared_ptr<MalformedAttempts>* rejected = nullptr;
};

TEST_F(ClipServerTest, ValidClipReachesTheQueueAndFreesItsSlot) {
  startServer();
  ASSERT_TRUE(Send(smallClip("cam-a"), addr).has_value());
  auto got = clipChan->getFor(std::stop_token{}, 10s);
  ASSERT_TRUE(got.item.has_value());
  EXPECT_EQ(got.item->SourceData, "cam-a");
  EXPECT_EQ(*got.item, smallClip("cam-a"));
  EXPECT_TRUE(eventually([&] { return connSem->size() == 0 && acceptWg->count() == 0; }));
}

TEST_F(ClipServerTest, SeventeenthConnectionIsLoggedAndClosedUnread) {
  startServer();
  std::vector<std::unique_ptr<TcpConn>> held;
  // Fills every slot with silent connections, so the next connection meets a full server.
  for (std::size_t i = 0; i < connLimit; ++i) held.push_back(silentPeer());
  ASSERT_TRUE(eventually([&] { return connSem->size() == connLimit; }));

  auto extra = dialTcp(addr, 5s);
  ASSERT_TRUE(extra.has_value());
  // The server sees this connection's local address as its peer, so the expected refusal line can
  // be built on the test's side.
  const std::string line =
      "Rejecting connection from " + (*extra)->localAddr() + ": too many concurrent connections";
  ASSERT_TRUE(eventually([&] { return cap.contains(line); })) << line;
  // The server closed it without waiting for anything from us.
  ASSERT_TRUE((*extra)->setReadDeadline(std::chrono::steady_clock::now() + 10s).has_value());
  std::uint8_t b[1];
  auto r = (*extra)->read(b);
  ASSERT_FALSE(r.has_value());
  // The read must end because the server closed the connection, not because the 10s deadline
  // passed.
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  // The refused connection is not counted in acceptWg: only the held connections are.
  EXPECT_EQ(acceptWg->count(), static_cast<std::int64_t>(connLimit));
  // A refusal at the limit is not counted as a malformed attempt.
  EXPECT_EQ((*rejected)->Total(), 0);

  // One running task ends: a new connection is accepted and served.
  held[0]->close();
  ASSERT_TRUE(eventually([&] { return connSem->size() < connLimit; }));
  ASSERT_TRUE(Send(smallClip("after"), addr).has_value());
  auto got = clipChan->getFor(std::stop_token{}, 10s);
  ASSERT_TRUE(got.item.has_value());
  EXPECT_EQ(got.item->SourceData, "after");
  EXPECT_EQ(countPrefix(cap, "Rejecting connection from"), 1);
}

TEST_F(ClipServerTest, WrongTokenAndMalformedClipFreeTheirSlots) {
  startServer();
  struct Case {
    const char* name;
    std::function<void()> send;
    std::int64_t rejectedAfter;
    int decodeErrorsAfter;
  };
  // Cases run in order against one server, so rejectedAfter and decodeErrorsAfter are running
  // totals. A wrong token adds a decode error only; a clip with a bad channel count adds one
  // rejection; garbage after a correct token adds a second decode error while the rejection count
  // stays at 1.
  const std::vector<Case> cases = {
      // Sender and server share the process-wide token, so the wrong line is written by hand.
      {"wrong token",
       [&] {
         auto c = dialTcp(addr, 5s);
         ASSERT_TRUE(c.has_value());
         std::vector<std::uint8_t> bytes;
         VectorWriter w(bytes);
         const std::string line = "other-token\n";
         ASSERT_TRUE(w.write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())).has_value());
         ASSERT_TRUE(writeWireClip(w, smallClip("x")).has_value());
         (void)(*c)->write(bytes);
         (*c)->close();
       },
       0, 1},
      {"malformed clip",
       [&] {
         Clip bad = smallClip("bad");
         // Any other field of the clip is left valid, so the only fault in it is the channel
         // count.
         bad.Channels = 9;
         (void)Send(bad, addr);
       },
       1, 1},
      {"garbage after the token", [&] {
         auto c = dialTcp(addr, 5s);
         ASSERT_TRUE(c.has_value());
         std::string junk = "server-token\n\x01\x02\x03 not a clip";
         (void)(*c)->write(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
         (*c)->close();
       },
       1, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.send();
    EXPECT_TRUE(eventually([&] {
      return countPrefix(cap, "decode error from 127.0.0.1:") == tc.decodeErrorsAfter &&
             (*rejected)->Total() == tc.rejectedAfter;
    })) << ::testing::PrintToString(cap.lines());
    // Whatever the fault, the connection's slot and its task must both be released before the next
    // case runs.
    EXPECT_TRUE(eventually([&] { return connSem->size() == 0 && acceptWg->count() == 0; }));
    EXPECT_TRUE(eventually([&] { return (*rejected)->Total() == tc.rejectedAfter; }))
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(clipChan->size(), 0u);
  }
  // Only the malformed-clip case logs this message, so across all three cases it appears exactly
  // once.
  EXPECT_EQ(countPrefix(cap, "malformed clip rejected from 127.0.0.1:"), 1);
}

TEST_F(ClipServerTest, PeerTypeNameInADecodeErrorIsEscaped) {
  startServer();
  // A stream whose only record type, named by the peer, has nothing of a clip.
  encoding::WireDef def;
  def.id = 65;
  def.form = encoding::WireDef::Record;
  // The peer-chosen name holds a line break and an escape byte; the log line must show both as
  // escape sequences and contain neither raw byte.
  def.name = "Clip\n2026/12/16 09:00:00 Exiting\x1b[2K";
  def.fields = {{"Nothing", 2}};
  std::vector<std::uint8_t> payload = encoding::definitionMessage(def);
  std::vector<std::uint8_t> body;
  encoding::putUint(body, 1);
  encoding::putInt(body, 5);
  encoding::putUint(body, 0);
  // The value message refers to the same type id (65) as the definition just above it.
  const auto value = encoding::valueMessage(65, body);
  payload.insert(payload.end(), value.begin(), value.end());

  auto c = dialTcp(addr, 5s);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> bytes;
  const std::string tokenLine = "server-token\n";
  bytes.insert(bytes.end(), tokenLine.begin(), tokenLine.end());
  const auto n = static_cast<std::uint32_t>(payload.size());
  // A 4-byte big-endian length prefix comes before the payload: a 300-byte payload gives the bytes
  // 0, 0, 1, 44.
  for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  ASSERT_TRUE((*c)->write(bytes).has_value());
  // Closing only the write side ends the stream while keeping the socket open, so the server reads
  // the whole payload and then reaches end of input.
  ASSERT_TRUE((*c)->closeWrite().has_value());

  const std::string from = "decode error from " + (*c)->localAddr() + ": ";
  ASSERT_TRUE(eventually([&] { return countPrefix(cap, from) == 1; })) << ::testing::PrintToString(cap.lines());
  for (const auto& l : cap.lines()) {
    if (!l.starts_with(from)) continue;
    EXPECT_THAT(l, ::testing::HasSubstr("Clip\\n2026/12/16 09:00:00 Exiting\\x1b[2K")) << l;
    EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << l;
  }
}

TEST_F(ClipServerTest, FullQueueHoldsConnectionsThenRefusesAtTheLimit) {
  startServer();
  // One at a time, so that the queue order is the send order.
  for (std::size_t i = 0; i < clipChanCap; ++i) {
    ASSERT_TRUE(Send(smallClip("q" + std::to_string(i)), addr).has_value());
    // Waiting for each clip to land in the queue before sending the next makes the queue order the
    // send order, which is checked at the end.
    ASSERT_TRUE(eventually([&] { return clipChan->size() == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return connSem->size() == 0; }));
  // Each further clip is read and then held by its connection task.
  for (std::size_t i = 0; i < connLimit; ++i) ASSERT_TRUE(Send(smallClip("h" + std::to_string(i)), addr).has_value());
  ASSERT_TRUE(eventually([&] { return connSem->size() == connLimit; }));
  EXPECT_EQ(clipChan->size(), clipChanCap);

  auto extra = dialTcp(addr, 5s);
  ASSERT_TRUE(extra.has_value());
  const std::string line =
      "Rejecting connection from " + (*extra)->localAddr() + ": too many concurrent connections";
  ASSERT_TRUE(eventually([&] { return cap.contains(line); }));

  // A worker takes one clip: one held task queues its clip and frees its slot.
  auto first = clipChan->get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->SourceData, "q0");
  ASSERT_TRUE(eventually([&] { return connSem->size() == connLimit - 1; }));
  ASSERT_TRUE(eventually([&] { return clipChan->size() == clipChanCap; }));
  ASSERT_TRUE(Send(smallClip("late"), addr).has_value());
  ASSERT_TRUE(eventually([&] { return connSem->size() == connLimit; }));

  // Nothing that was accepted is lost: the queue order is kept for the first 32.
  std::vector<std::string> seen;
  // q0 was already taken, so the drain holds the remaining clipChanCap - 1 queued clips followed
  // by connLimit + 1 held ones. Only the queued clips have a known order; the held ones are
  // checked only for being present.
  for (std::size_t i = 0; i < clipChanCap + connLimit; ++i) {
    auto c = clipChan->getFor(std::stop_token{}, 10s);
    ASSERT_TRUE(c.item.has_value()) << i;
    seen.push_back(c.item->SourceData);
  }
  for (std::size_t i = 1; i < clipChanCap; ++i) EXPECT_EQ(seen[i - 1], "q" + std::to_string(i));
  EXPECT_THAT(seen, ::testing::Contains("late"));
  for (std::size_t i = 0; i < connLimit; ++i) EXPECT_THAT(seen, ::testing::Contains("h" + std::to_string(i)));
}

TEST_F(ClipServerTest, ClosedQueueDropsTheWaitingClipAndReleasesTheSlot) {
  startServer();
  // One at a time: back to back, a busy machine would see some of them refused at the limit.
  for (std::size_t i = 0; i < clipChanCap; ++i) {
    ASSERT_TRUE(Send(smallClip("q"), addr).has_value());
    ASSERT_TRUE(eventually([&] { return clipChan->size() == i + 1; }));
  }
  ASSERT_TRUE(Send(smallClip("waiting"), addr).has_value());
  // The queue is full and one extra connection holds a slot while its clip waits.
  ASSERT_TRUE(eventually([&] { return clipChan->size() == clipChanCap && connSem->size() == 1; }));
  clipChan->close();
  EXPECT_TRUE(eventually([&] { return connSem->size() == 0 && acceptWg->count() == 0; }));
  EXPECT_TRUE(eventually([&] { return cap.contains("Dropped clip (source waiting): clip queue closed for shutdown"); }));
}

TEST_F(ClipServerTest, CancelClosesTheListenerWithoutAcceptErrors) {
  startServer();
  ASSERT_TRUE(Send(smallClip("before"), addr).has_value());
  ASSERT_TRUE(clipChan->getFor(std::stop_token{}, 10s).item.has_value());
  ctx.cancel();
  // The port is released once closeListenerOnShutdown has run.
  EXPECT_TRUE(eventually([&] { return !dialTcp(addr, 2s).has_value(); }));
  // A wait long enough for a late accept failure to be logged, if one were coming.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(countPrefix(cap, "Accept error:"), 0);
}

// While one exists, the process has no descriptor left: a low limit, filled up.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit low = old_;
    // Only the soft limit is lowered, which keeps the filling loop short. The destructor restores
    // the old limit.
    low.rlim_cur = 256;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler_.push_back(fd);
      // A guard that stops the loop should opening never fail.
      if (filler_.size() > 1'000'000) break;
    }
  }
  ~NoDescriptorsLeft() {
    for (int fd : filler_) ::close(fd);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old_), 0);
  }

 private:
  rlimit old_{};
  std::vector<int> filler_;
};

TEST_F(ClipServerTest, AcceptFailureIsLoggedAndRetried) {
  // A connection waits in the backlog with its clip already written.
  auto peer = dialTcp(addr, 5s);
  ASSERT_TRUE(peer.has_value());
  std::vector<std::uint8_t> wire;
  {
    VectorWriter w(wire);
    ASSERT_TRUE(writeWireClip(w, smallClip("backlog")).has_value());
  }
  // writeWireClip does not write the token, so the token line goes out first as a separate write.
  const std::string tokenLine = "server-token\n";
  ASSERT_TRUE((*peer)->write(std::span(reinterpret_cast<const std::uint8_t*>(tokenLine.data()), tokenLine.size())).has_value());
  ASSERT_TRUE((*peer)->write(wire).has_value());
  ASSERT_TRUE((*peer)->closeWrite().has_value());

  bool retried = false;
  {
    NoDescriptorsLeft exhausted;
    startServer();
    retried = eventually([&] { return countPrefix(cap, "Accept error:") >= 3; }, 10s);
  }
  ASSERT_TRUE(retried);

  auto got = clipChan->getFor(std::stop_token{}, 10s);
  ASSERT_TRUE(got.item.has_value());
  EXPECT_EQ(got.item->SourceData, "backlog");
}

TEST_F(ClipServerTest, CancelEndsThePauseAfterAFailedAcceptAtOnce) {
  // A connection in the backlog makes every accept fail while no descriptor is left.
  auto peer = dialTcp(addr, 5s);
  ASSERT_TRUE(peer.has_value());
  NoDescriptorsLeft exhausted;
  std::atomic<bool> ended{false};
  // acceptLoop runs on a thread of its own, so the test can see when it returns.
  std::thread loop([&] {
    acceptLoop(Server{*ln, *connSem, *acceptWg, **rejected, *clipChan}, ctx);
    ended = true;
  });
  // After the ninth failure the pause has grown to its full second.
  const bool grown = eventually([&] { return countPrefix(cap, "Accept error:") >= 9; }, 30s);
  const auto t0 = std::chrono::steady_clock::now();
  ctx.cancel();
  const bool quick = eventually([&] { return ended.load(); }, 30s);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The join comes before any ASSERT, since an ASSERT that returns early would destroy a thread
  // that is still joinable.
  loop.join();
  ASSERT_TRUE(grown) << countPrefix(cap, "Accept error:");
  ASSERT_TRUE(quick);
  // A full second of pause cut short on cancellation ends well under this bound.
  EXPECT_LT(took, 600ms);
  // Every accept failure is logged in the same "accept tcp" form.
  EXPECT_EQ(countPrefix(cap, "Accept error: accept tcp "), countPrefix(cap, "Accept error:"));
}

}  // namespace
}  // namespace ulmar::clipserver
