/*
 * Checks the TCP layer: splitting and joining host:port strings, listening and dialing, reads and
 * writes under deadlines, scatter writes, and close behaviour. Errors are checked both by sentinel
 * (ErrEOF, ErrDeadlineExceeded, ErrNetClosed) and by message text such as "i/o timeout" or "dial
 * tcp". Blocking calls run in testing::Pending, which is given a second callable that the tests'
 * own comments describe as waking the call should the main step fail to. Most tests start from
 * connectedPair, which yields both ends of one loopback connection.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <span>
#include <thread>
#include <vector>

#include <netdb.h>

#include "tests/support/pending.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listener is kept with the two ends so it stays open as long as they do.
struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

// Listens at listenAt, accepts on another thread, and dials the listener's port at host. The
// dialed end becomes client and the accepted end server. A failure is reported by EXPECT and
// leaves the matching pointer null, which is why callers check client && server. Port 0 lets the
// system choose a free port, read back through port().
Pair connectedPair(std::string_view listenAt = "127.0.0.1:0", std::string host = "127.0.0.1") {
  Pair p;
  auto ln = TcpListener::listen(listenAt);
  EXPECT_TRUE(ln.has_value()) << (ln ? "" : ln.error().message());
  if (!ln) return p;
  p.ln = std::move(*ln);
  // The accept is started before the dial so it is waiting when the connection comes in. Closing
  // the listener is the callable given to wake it otherwise.
  testing::Pending fut([&] { return p.ln->accept(); }, [&] { p.ln->close(); });
  auto c = dialTcp(joinHostPort(host, std::to_string(p.ln->port())), 5s);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  auto s = fut.get();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// Whether the resolver finds an address for name; minimal containers may have no /etc/hosts.
bool resolves(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A nonzero result means no address was found. The list is freed only on success, the only case
  // where the call filled in found.
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

// Views the characters as bytes without copying, so the span is valid only while s's storage
// lives; every use here passes a literal.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The table sets the rules. An IPv6 host must be in brackets, so a bare "::1:8083" is refused. An
// empty host, an empty port and a named port such as "http" are accepted. Input with no colon, a
// missing or unmatched bracket, or a bracket inside the port is refused.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:8083", true, "127.0.0.1", "8083"},
      {"[::1]:8083", true, "::1", "8083"},
      {":8083", true, "", "8083"},
      {"localhost:http", true, "localhost", "http"},
      {"host:", true, "host", ""},
      {"127.0.0.1", false, "", ""},
      {"::1:8083", false, "", ""},
      {"[::1]8083", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:8083", false, "", ""},
      {"a]b:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"[a]:[80", false, "", ""},
      {"[a]:8]0", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  // joinHostPort brackets an IPv6 literal but not a name.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("example.org", "80"), "example.org:80");
}

TEST(Tcp, RoundTripAndAddresses) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.ln->addr(), "127.0.0.1:" + std::to_string(p.ln->port()));
  EXPECT_NE(p.ln->port(), 0);
  // The accepted end's remote address equals the dialed end's local address, so both print in the
  // same form.
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());
  EXPECT_EQ(p.client->remoteAddr(), p.ln->addr());

  ASSERT_TRUE(p.client->write(bytesOf("hello")));
  std::uint8_t buf[5];
  // readFull must fill all five bytes of buf before the contents are compared.
  ASSERT_TRUE(readFull(*p.server, buf));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 5), "hello");

  // The peer's close reads as the plain end of the data.
  p.client->close();
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  // The peer's close shows as ErrEOF with the exact message "EOF".
  EXPECT_TRUE(r.error().is(ErrEOF));
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(Tcp, LargeTransferArrivesWhole) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // 8 MiB filled with i * 31 + (i >> 12), truncated to a byte. The shifted term changes every 4096
  // bytes, so a block delivered out of place would not match.
  std::vector<std::uint8_t> data(8 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  // The write runs on another thread because 8 MiB cannot all be sent until the server reads.
  // Closing afterwards gives the reader its end of data.
  testing::Pending writer(
      [&] {
        auto w = p.client->write(data);
        p.client->close();
        return w.has_value();
      },
      [&] { p.client->close(); });
  std::vector<std::uint8_t> got(data.size());
  // The 30 s deadline bounds the read should the writer stall.
  ASSERT_TRUE(p.server->setReadDeadline(Clock::now() + 30s));
  ASSERT_TRUE(readFull(*p.server, got));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, data);
}

TEST(Tcp, SilentPeerReadFailsAtItsDeadline) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  const auto start = Clock::now();
  ASSERT_TRUE(p.server->setReadDeadline(start + 400ms));
  std::uint8_t buf[16];
  auto r = p.server->read(buf);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);
  // At least the full 400 ms must pass; the 5 s ceiling leaves room for slow machines.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);

  // A later deadline gives the connection new life: data that comes in time is read.
  ASSERT_TRUE(p.server->setReadDeadline(Clock::now() + 10s));
  ASSERT_TRUE(p.client->write(bytesOf("x")));
  auto again = p.server->read(buf);
  ASSERT_TRUE(again) << again.error().message();
  // The single byte is read once the deadline has been pushed out.
  EXPECT_EQ(*again, 1u);
}

TEST(Tcp, PassedDeadlineFailsEvenWithDataWaiting) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(bytesOf("data")));
  // The pause lets "data" reach the server first, so the failure can only come from the deadline
  // already passed.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.server->setReadDeadline(Clock::now() - 1ms));
  std::uint8_t buf[4];
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
}

TEST(Tcp, WriteToPeerThatDoesNotReadFailsAtItsDeadline) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // 64 MiB is far more than the socket buffers hold while nobody reads, so the write blocks until
  // its deadline.
  std::vector<std::uint8_t> big(64 << 20);
  const auto start = Clock::now();
  ASSERT_TRUE(p.client->setWriteDeadline(start + 400ms));
  auto w = p.client->write(big);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrDeadlineExceeded)) << w.error().message();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

// Parts of the given sizes, each byte telling its place in the concatenation.
std::vector<std::vector<std::uint8_t>> numberedParts(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> parts;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    auto& p = parts.emplace_back(n);
    for (auto& b : p) b = static_cast<std::uint8_t>(at * 31 + (at >> 12)), ++at;
  }
  return parts;
}

TEST(Tcp, WritePartsArrivesAsTheConcatenation) {
  std::vector<std::size_t> many;
  // 3 * IOV_MAX + 7 sizes, taking i % 97 but zero at every multiple of 5. This makes writeParts
  // cross several IOV_MAX batches and skip many empty parts.
  for (std::size_t i = 0; i < 3 * IOV_MAX + 7; ++i) many.push_back(i % 5 == 0 ? 0 : i % 97);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t readSize;  // the peer's read size; it pauses now and then
  } cases[] = {
      {"no parts", {}, 4096},
      {"only empty parts", {0, 0, 0}, 4096},
      {"empty parts among others", {0, 5, 0, 0, 1, 300, 0}, 4096},
      {"more parts than IOV_MAX", many, 4096},
      {"parts of several MB to a slow reader", {3 << 20, 1, 0, 5 << 20, 17, 2 << 20}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    const auto parts = numberedParts(c.sizes);
    // The spans only view parts, which outlives the write.
    std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
    std::vector<std::uint8_t> want;
    for (const auto& part : parts) want.insert(want.end(), part.begin(), part.end());
    ASSERT_TRUE(p.client->setWriteDeadline(Clock::now() + 60s));
    testing::Pending writer(
        [&] {
          auto w = p.client->writeParts(spans);
          p.client->close();
          return w;
        },
        [&] { p.client->close(); });
    ASSERT_TRUE(p.server->setReadDeadline(Clock::now() + 60s));
    std::vector<std::uint8_t> got, buf(c.readSize);
    // Reads until read fails, and the only expected end is ErrEOF from the writer's close. Every
    // 256th read sleeps 1 ms so the writer meets full buffers and partial writes.
    for (int reads = 1;; ++reads) {
      auto n = p.server->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (reads % 256 == 0) std::this_thread::sleep_for(1ms);
    }
    auto w = writer.get();
    EXPECT_TRUE(w) << w.error().message();
    EXPECT_EQ(got.size(), want.size());
    // Compared with == so that a failure does not print megabytes of vector contents.
    EXPECT_TRUE(got == want);
  }
}

TEST(Tcp, WritePartsToPeerThatDoesNotReadFailsAtItsDeadline) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  const std::vector<std::uint8_t> big(16 << 20);
  // Four spans over one 16 MiB buffer, 64 MiB in all, far more than an unread socket accepts.
  const std::vector<std::span<const std::uint8_t>> parts(4, big);
  const auto start = Clock::now();
  ASSERT_TRUE(p.client->setWriteDeadline(start + 400ms));
  auto w = p.client->writeParts(parts);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrDeadlineExceeded)) << w.error().message();
  // The error message must start with "write tcp ", the same prefix a timed-out write uses.
  EXPECT_TRUE(w.error().message().starts_with("write tcp ")) << w.error().message();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

// The client closes its own end first. writeParts must then fail with ErrNetClosed and the same
// message as write.
TEST(Tcp, WritePartsOnAClosedConnectionFailsAsWriteDoes) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.client->close();
  const std::uint8_t one[1] = {1};
  const std::vector<std::span<const std::uint8_t>> parts(2, one);
  auto w = p.client->write(one);
  auto wp = p.client->writeParts(parts);
  ASSERT_FALSE(w);
  ASSERT_FALSE(wp);
  EXPECT_TRUE(wp.error().is(ErrNetClosed));
  EXPECT_EQ(wp.error().message(), w.error().message());
}

TEST(Tcp, CloseWakesBlockedRead) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // Should the close not wake the read, the peer's close does.
  testing::Pending reader(
      [&] {
        std::uint8_t buf[8];
        return p.server->read(buf);
      },
      [&] { p.client->close(); });
  // The pause lets the reader block inside read before the close.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  p.server->close();
  // The read must end within 3 s of the server closing its own end, and its error is ErrNetClosed.
  ASSERT_TRUE(reader.done(3s));
  auto r = reader.get();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNetClosed));
  // Later operations fail the same way; a second close is harmless.
  std::uint8_t b[1];
  EXPECT_TRUE(p.server->read(b).error().is(ErrNetClosed));
  EXPECT_TRUE(p.server->write(bytesOf("x")).error().is(ErrNetClosed));
  p.server->close();
  // The peer sees the end of the connection.
  auto eof = p.client->read(b);
  // After the server's close the client's read fails; which error is not checked.
  ASSERT_FALSE(eof);
}

TEST(Tcp, CloseWriteLetsPeerReadEof) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(bytesOf("ab")));
  // closeWrite ends only the client's sending. The server reads "ab" and then EOF, yet can still
  // write "c", which the client reads.
  ASSERT_TRUE(p.client->closeWrite());
  std::uint8_t buf[2];
  ASSERT_TRUE(readFull(*p.server, buf));
  EXPECT_TRUE(p.server->read(buf).error().is(ErrEOF));
  ASSERT_TRUE(p.server->write(bytesOf("c")));
  ASSERT_TRUE(p.client->read(std::span(buf, 1)));
  EXPECT_EQ(buf[0], 'c');
}

TEST(Tcp, ClosingListenerEndsBlockedAcceptAtOnce) {
  auto ln = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Should the close not wake the accept, a peer does.
  const std::string addr = (*ln)->addr();
  testing::Pending acc([&] { return (*ln)->accept(); }, [&] { (void)dialTcp(addr, 5s); });
  std::this_thread::sleep_for(200ms);
  // The accept is still blocked 200 ms after it started.
  ASSERT_FALSE(acc.done(0ms));
  const auto start = Clock::now();
  (*ln)->close();
  ASSERT_TRUE(acc.done(3s));
  // The close must end the accept within 1 s, with ErrNetClosed.
  EXPECT_LT(Clock::now() - start, 1s);
  auto r = acc.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNetClosed));
  // Accepting again after the close fails the same way.
  EXPECT_TRUE((*ln)->accept().error().is(ErrNetClosed));
  (*ln)->close();
}

TEST(Tcp, ClosedListenerRefusesConnections) {
  auto ln = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = (*ln)->port();
  (*ln)->close();
  auto c = dialTcp("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("connection refused"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("dial tcp 127.0.0.1:"), std::string::npos) << c.error().message();
}

TEST(Tcp, ListenErrors) {
  auto busy = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  // Listening on the port still held by busy fails with "address already in use"; an address
  // without a port is refused too.
  auto again = TcpListener::listen("127.0.0.1:" + std::to_string((*busy)->port()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos) << again.error().message();
  EXPECT_FALSE(TcpListener::listen("127.0.0.1"));
}

// With an empty host, one listener accepts IPv4 loopback, IPv6 loopback and the name localhost.
// localhost comes last, so a GTEST_SKIP there ends the test only after the numeric addresses have
// been checked.
TEST(Tcp, EmptyHostListensOnEveryAddress) {
  auto ln = TcpListener::listen(":0");
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string port = std::to_string((*ln)->port());
  for (std::string host : {"127.0.0.1", "::1", "localhost"}) {
    if (host == "localhost" && !resolves("localhost"))
      GTEST_SKIP() << "this host has no address for the name localhost (no /etc/hosts entry)";
    // A peer on IPv4 wakes the accept should the dial fail.
    testing::Pending fut([&] { return (*ln)->accept(); }, [&] { (void)dialTcp("127.0.0.1:" + port, 5s); });
    auto c = dialTcp(joinHostPort(host, port), 5s);
    if (!c && host == "::1") {
      // No IPv6 loopback on this machine: wake the accept with an IPv4 peer instead.
      c = dialTcp("127.0.0.1:" + port, 5s);
    }
    ASSERT_TRUE(c) << host << ": " << c.error().message();
    auto s = fut.get();
    ASSERT_TRUE(s) << s.error().message();
    // An IPv4 peer of a dual-stack socket prints as plain IPv4.
    if ((*c)->localAddr().starts_with("127.")) {
      EXPECT_EQ((*s)->remoteAddr(), (*c)->localAddr());
    }
  }
}

TEST(Tcp, Ipv6PeerAddressInBrackets) {
  auto ln = TcpListener::listen("[::1]:0");
  // This listener only probes for IPv6 loopback, skipping the test when there is none;
  // connectedPair opens its own.
  if (!ln) GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message();
  auto p = connectedPair("[::1]:0", "::1");
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());
  // The IPv6 peer address prints in brackets, and so does the listener address.
  EXPECT_TRUE(p.server->remoteAddr().starts_with("[::1]:")) << p.server->remoteAddr();
  EXPECT_EQ(p.ln->addr(), "[::1]:" + std::to_string(p.ln->port()));
}

TEST(Tcp, DialUnresolvableNameFails) {
  const auto start = Clock::now();
  // A name under .invalid does not resolve. The error must mention the lookup, and it must come
  // back within 12 s given the 10 s limit.
  auto c = dialTcp("no-such-host.invalid:80", 10s);
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 12s);
  EXPECT_NE(c.error().message().find("lookup no-such-host.invalid"), std::string::npos) << c.error().message();
}

TEST(Tcp, DialTimeOutIsKept) {
  // A listener whose accept queue is full drops further handshakes, so a dial hangs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 with no accept ever made. The loop keeps each connection that gets through in
  // fillers, so the queue stays full until a dial times out, up to 8 tries.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<std::unique_ptr<TcpConn>> fillers;
  // Starts as a failure only so that c has a value before the loop assigns it.
  Result<std::unique_ptr<TcpConn>> c = fail(Error("not tried"));
  Clock::duration took{};
  for (int i = 0; i < 8; ++i) {
    const auto start = Clock::now();
    c = dialTcp(addr, 500ms);
    took = Clock::now() - start;
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  ::close(fd);
  ASSERT_FALSE(c) << "the accept queue never filled";
  EXPECT_TRUE(c.error().is(ErrDeadlineExceeded)) << c.error().message();
  // The timeout error reads exactly "dial tcp <addr>: i/o timeout".
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": i/o timeout");
  // 450 ms rather than 500 ms leaves 50 ms of slack in the timing.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
}

TEST(Tcp, DialBadAddress) {
  // Two forms the split table refuses, an address without a port and an unbracketed IPv6 host with
  // a port, make dialTcp fail too.
  EXPECT_FALSE(dialTcp("127.0.0.1", 1s));
  EXPECT_FALSE(dialTcp("::1:80", 1s));
}

}  // namespace
}  // namespace ulmar
