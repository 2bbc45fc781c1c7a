// A connection that cannot be set up, run as a user would meet it: the pellam program with a
// preloaded library that makes its TLS state or one of its own objects fail for want of
// memory, and curl as the client. It costs that connection and a line; the next is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pellam/harness.h"
#include "tests/support/tls_viewer.h"

using namespace pellamtest;

namespace {

struct Outcome {
  bool hit = false;          // the library made something fail
  bool failedServed = false;  // the connection it failed was answered all the same
  bool nextServed = false;
  bool alive = false;
  std::string log, stderrText;
};

// A node whose second connection meets the failure that env names; the first, made by
// startServing, is served as usual.
Outcome secondConnectionFails(const std::string& env) {
  Outcome o;
  Pellam p;
  p.configure(cameras);
  p.setLauncher({"env", std::string("LD_PRELOAD=") + FAILING_SETUP_LIB, env});
  p.startServing();
  if (::testing::Test::HasFatalFailure()) return o;
  const std::string health = "-o /dev/null -w '%{http_code}' " + p.url("/health");
  o.failedServed = p.curl("--max-time 5 " + health).out == "200";
  o.nextServed = p.curl("--max-time 20 " + health).out == "200";
  o.alive = p.wait(0ms) < 0;
  o.stderrText = p.stderrText();
  o.hit = o.stderrText.find("failing-setup: ") != std::string::npos;
  o.log = p.log();
  return o;
}

// Lines of the node's own form for a failed connection that say memory ran out.
std::vector<std::string> noMemoryLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" http: ") != std::string::npos && line.find("127.0.0.1:") != std::string::npos &&
        line.find("Cannot allocate memory") != std::string::npos)
      out.push_back(line);
  return out;
}

}  // namespace

TEST(ConnectionSetUp, NoTLSStateForAConnectionCostsThatConnectionAndALine) {
  const Outcome o = secondConnectionFails("ULMAR_FAIL_SSL_NEW=2");
  ASSERT_TRUE(o.hit) << o.stderrText;
  EXPECT_FALSE(o.failedServed);
  EXPECT_TRUE(o.nextServed) << o.log;
  EXPECT_TRUE(o.alive);
  const auto lines = noMemoryLines(o.log);
  ASSERT_EQ(lines.size(), 1u) << o.log;
  EXPECT_NE(lines[0].find(" http: TLS handshake error from 127.0.0.1:"), std::string::npos) << lines[0];
}

// Each allocation of the second connection in turn, from its acceptance to its answer: the
// node stays up, the next connection is served, and a failed one is closed with a line.
TEST(ConnectionSetUp, MemoryThatRunsOutForAConnectionCostsThatConnectionOnly) {
  int hits = 0;
  for (int k = 1; k <= 120; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    const Outcome o = secondConnectionFails("ULMAR_FAIL_ALLOC=2:" + std::to_string(k));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(o.alive) << o.stderrText << o.log;
    EXPECT_TRUE(o.nextServed) << o.log;
    if (!o.hit) break;  // past the connection's last allocation
    ++hits;
    if (!o.failedServed) {
      EXPECT_EQ(noMemoryLines(o.log).size(), 1u) << o.log;
    }
  }
  EXPECT_GT(hits, 3);
}

namespace {

// A viewer with a 4 KiB receive buffer: reads its stream's first parts, stops reading for a
// while (the part being sent then waits for it), and leaves. Whether it saw two parts.
bool viewThenStall(int port) {
  ulmar::testing::TlsClientContext ctx;
  ulmar::testing::TlsViewer v(ctx.get(), port, {.receiveBuffer = 4096, .timeout = 5s});
  bool twoParts = false;
  if (v.open("/stream/alice--front/0")) {
    std::string got;
    char buf[16384];
    while (!twoParts) {
      const int n = v.readSome(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      twoParts = parseParts(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4))).size() >= 2;
    }
    std::this_thread::sleep_for(700ms);
    (void)v.readSome(buf, sizeof buf);
  }
  return twoParts;
}

}  // namespace

// A stream's whole life meets each of its allocations failing in turn: its head, its first
// parts, a part that waits while its viewer does not read, its end; two other viewers of the
// camera share the node's one core meanwhile. The failing stream costs its connection and at
// most one line; the node stays up and serves the next.
TEST(ConnectionSetUp, MemoryThatRunsOutForAStreamCostsThatStreamOnly) {
  const std::string picture = std::string(ULMAR_SOURCE_DIR) + "/tests/fixtures/astronaut.png";
  ASSERT_TRUE(std::filesystem::exists(picture)) << "run scripts/fetch-fixtures";
  // A stream that the node ends while this side still writes.
  std::signal(SIGPIPE, SIG_IGN);
  int hits = 0;
  std::vector<int> ks;
  // Every one of the first, then a sample up to past the stream's last.
  for (int k = 1; k <= 24; ++k) ks.push_back(k);
  for (int k = 30; k <= 400; k += 15) ks.push_back(k);
  for (int k : ks) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    Pellam p;
    p.configure(cameras);
    // Accepted in turn: the start's health check, the ingest, two viewers, the stream that fails.
    p.setLauncher({"taskset", "-c", "0", "env", std::string("LD_PRELOAD=") + FAILING_SETUP_LIB,
                   "ULMAR_FAIL_ALLOC=5:" + std::to_string(k)});
    p.startServing();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(p.ingestSend("-key alice--front/0 -count 1 -picture " + picture), 0);
    ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 "));
    std::vector<std::jthread> others;
    for (int i = 0; i < 2; ++i)
      others.emplace_back([&] { p.curl("--max-time 4 -o /dev/null " + p.url("/stream/alice--front/0")); });
    ASSERT_TRUE(waitFor([&] { return p.logCount("Client connected to stream: ") >= 2; }, 20s)) << p.log();
    (void)viewThenStall(p.httpsPort());
    const bool nextServed = p.curl("--max-time 20 -o /dev/null -w '%{http_code}' " + p.url("/health")).out == "200";
    others.clear();
    const std::string err = p.stderrText(), log = p.log();
    EXPECT_EQ(p.wait(0ms), -1) << err << log;
    EXPECT_TRUE(nextServed) << log;
    EXPECT_LE(noMemoryLines(log).size(), 1u) << log;
    if (err.find("failing-setup: ") == std::string::npos) break;  // past the stream's last allocation
    ++hits;
  }
  EXPECT_GT(hits, 10);
  std::printf("allocations of a stream made to fail: %d\n", hits);
}

// A stream that memory runs out for, at any of its allocations, ends its connection: the
// viewer, who goes on waiting, sees the end at once rather than a socket left open that the
// node no longer serves nor lists.
TEST(ConnectionSetUp, AStreamLostToMemoryEndsItsConnection) {
  std::signal(SIGPIPE, SIG_IGN);
  int lost = 0;
  std::vector<int> ks;
  for (int k = 1; k <= 24; ++k) ks.push_back(k);
  for (int k = 30; k <= 300; k += 15) ks.push_back(k);
  for (int k : ks) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    Pellam p;
    p.configure(cameras);
    // Accepted in turn: the start's health check, the ingest, the stream.
    p.setLauncher({"env", std::string("LD_PRELOAD=") + FAILING_SETUP_LIB, "ULMAR_FAIL_ALLOC=3:" + std::to_string(k)});
    p.startServing();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(p.ingestSend("-key alice--front/0 -count 1"), 0);
    ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 "));
    ulmar::testing::TlsClientContext ctx;
    ulmar::testing::TlsViewer v(ctx.get(), p.httpsPort(), {.timeout = 10s});
    const auto t0 = std::chrono::steady_clock::now();
    bool ended = false;
    std::string got;
    if (v.open("/stream/alice--front/0")) {
      char buf[16384];
      // Until the end of the connection, or three parts of a stream that goes on.
      while (parseParts(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4))).size() < 3) {
        const int n = v.readSome(buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
    } else {
      ended = true;
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string err = p.stderrText(), log = p.log();
    EXPECT_EQ(p.wait(0ms), -1) << err << log;
    if (err.find("failing-setup: ") == std::string::npos) break;  // past the stream's last allocation
    if (noMemoryLines(log).empty()) continue;
    ++lost;
    EXPECT_TRUE(ended) << log;
    EXPECT_LT(took, 8s) << "the connection stayed open\n" << log;
  }
  EXPECT_GT(lost, 0);
}
