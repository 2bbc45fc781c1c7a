// A burst of 200 mixed connections from 20 threads at once against the real node.

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/token.h"
#include "frame/wire.h"
#include "tests/drumet/support.h"
#include "tests/support/proc_status.h"
#include "tests/support/child.h"

namespace ulmar::testing {
namespace {

const std::string kDrumet = program("drumet/drumet");
const std::string kToken = "burst-token";

// The write result is ignored because the node may already have closed a wrong-token or garbage
// connection; the test judges only by the node's log and the sink.
void writeAll(TcpConn& c, const std::vector<std::uint8_t>& bytes) {
  (void)c.write(bytes);
}

TEST(DrumetBurst, MixedBurstLeavesTheNodeServing) {
  SetAuthToken(kToken);
  TestSink sabrel;
  const std::string addr = loopback(freePort());
  Child node({kDrumet, "-listen=" + addr, "-sabrel=" + sabrel.addr()}, {"ULMAR_AUTH_TOKEN=" + kToken});
  ASSERT_TRUE(node.waitErr("Listening on " + addr));

  constexpr int kThreads = 20;
  constexpr int kPerThread = 10;
  // Kinds are dealt by (t + i) % kKinds, and each thread's ten consecutive i values give every
  // kind twice, so there are 40 connections of each kind.
  enum Kind { Valid, WrongToken, Garbage, Silent, Malformed, kKinds };
  std::mutex mu;
  std::set<std::string> validSent;
  std::vector<std::unique_ptr<TcpConn>> silent;
  std::atomic<int> kinds[kKinds] = {};

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by the thread index, so the garbage bytes are the same on every run.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        const int kind = (t + i) % kKinds;
        ++kinds[kind];
        const std::string source = "burst-" + std::to_string(t) + "-" + std::to_string(i);
        Clip clip = greyClip(32, 24, {100, 200}, source);
        if (kind == Valid) {
          {
            std::lock_guard lk(mu);
            validSent.insert(source);
          }
          (void)Send(clip, addr);
          continue;
        }
        auto c = dialTcp(addr, 10s);
        if (!c) continue;
        std::vector<std::uint8_t> bytes;
        VectorWriter w(bytes);
        const std::string tok = kind == WrongToken ? "not-" + kToken + "\n" : kToken + "\n";
        (void)w.write(std::span(reinterpret_cast<const std::uint8_t*>(tok.data()), tok.size()));
        // A silent peer never sends the token built into bytes, and its open connection is kept
        // under mu so that the node has to wait out its token deadline.
        if (kind == Silent) {
          std::lock_guard lk(mu);
          silent.push_back(std::move(*c));
          continue;
        }
        if (kind == Garbage) {
          // A length prefix announcing 4 MiB, then a little noise, then the end.
          const std::uint8_t prefix[4] = {0x00, 0x40, 0x00, 0x00};
          bytes.insert(bytes.end(), prefix, prefix + 4);
          for (int k = 0; k < 500; ++k) bytes.push_back(static_cast<std::uint8_t>(rng()));
        } else {
          // Channels = 9 goes out after the right token, so the node itself has to read and reject
          // the clip.
          if (kind == Malformed) clip.Channels = 9;
          (void)writeWireClip(w, clip);
        }
        writeAll(**c, bytes);
        (*c)->close();
      }
    });
  }
  for (auto& th : threads) th.join();

  // The silent peers are closed by the node at its 10 s token deadline.
  EXPECT_TRUE(eventually([&] {
    // Also passes once any connection was refused at the limit, because a refused silent peer
    // never reaches the auth read and that count may then stay below silent.size().
    return countLines(node.err(), "auth handshake read: ") >= static_cast<int>(silent.size()) ||
           countLines(node.err(), "Rejecting connection from") > 0;
  }, 30s));
  EXPECT_TRUE(eventually([&] {
    const int arrived = static_cast<int>(sabrel.count());
    const int refused = countLines(node.err(), "Rejecting connection from");
    // At least one arrival is required, so a node that refuses everything does not pass.
    return arrived + refused >= static_cast<int>(validSent.size()) && arrived >= 1;
  }, 30s));
  // Sleeps until 11 s after the start, past the 10 s deadline, before the silent peers are closed;
  // the min turns the wait into zero when that time has already gone by.
  std::this_thread::sleep_for(11s - std::min<std::chrono::nanoseconds>(11s, std::chrono::steady_clock::now() - started));
  silent.clear();

  // Every valid clip arrived or was refused at the limit; nothing else got through.
  std::set<std::string> arrived;
  for (const auto& c : sabrel.clips()) arrived.insert(c.SourceData);
  // Every arrival must carry a recorded valid source, so no wrong-token, garbage or malformed clip
  // got through.
  for (const auto& s : arrived) EXPECT_TRUE(validSent.count(s)) << s;
  const int refused = countLines(node.err(), "Rejecting connection from");
  ::testing::Test::RecordProperty("valid_sent", static_cast<int>(validSent.size()));
  ::testing::Test::RecordProperty("valid_arrived", static_cast<int>(arrived.size()));
  ::testing::Test::RecordProperty("refused_at_limit", refused);
  // Each valid clip that did not arrive has to be matched by at least one refusal.
  EXPECT_LE(static_cast<int>(validSent.size() - arrived.size()), refused);
  EXPECT_EQ(countLines(node.err(), "Forwarded clip to sabrel"), static_cast<int>(sabrel.count()));
  EXPECT_GE(countLines(node.err(), ": authenticate: token mismatch"), 1);
  EXPECT_GE(countLines(node.err(), "malformed clip rejected from 127.0.0.1:"), 1);

  // Still alive and serving, with memory well inside the limits of 16 connections and 32 clips.
  EXPECT_FALSE(node.waitExit(0ms).has_value());
  const auto peak = statusField(node.pid(), "VmHWM:");
  EXPECT_GT(peak, 0);
  ::testing::Test::RecordProperty("peak_rss_kib", static_cast<int>(peak));
  // VmHWM is in KiB, so the bound is 16 × 82 MiB plus 256 MiB, 1605632 KiB.
  EXPECT_LT(peak, 16 * 82 * 1024 + 256 * 1024);
  const std::size_t before = sabrel.count();
  ASSERT_TRUE(SendClipRetry(greyClip(32, 24, {300}, "after-burst"), addr, 6).has_value());
  EXPECT_TRUE(eventually([&] { return sabrel.count() == before + 1; }, 20s));
  EXPECT_EQ(sabrel.clips().back().SourceData, "after-burst");

  node.signal(SIGTERM);
  auto st = node.waitExit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  // On SIGTERM the node exits 0 and writes its Rejected summary on the way out.
  EXPECT_NE(node.err().find("Rejected "), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace ulmar::testing
