// What a connection keeps of a large request head once the request is routed: nothing. Clients
// of the pellam program that send a head of about 1000 KiB (just under the node's limit) and
// then never read; the bytes the node's allocator has handed out with them against before, as
// a preloaded report gives them (tests/support/heap_report.cpp): its resident size moves in
// huge pages and keeps the heads' freed pages for the allocator's decay time.
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellam/https.h"
#include "tests/pellam/harness.h"
#include "tests/support/heap_report.h"
#include "tests/support/proc_status.h"
#include "tests/support/tls_viewer.h"

using namespace pellamtest;

namespace {

long residentKiB(pid_t pid) { return std::max(0L, ulmar::testing::statusField(pid, "VmRSS:")); }

constexpr long long KiB = 1024;

// A client with a 4 KiB receive buffer that asks for target with extra header lines and the
// padding after its Host line, and never reads.
class Silent {
 public:
  Silent(SSL_CTX* ctx, int port, const std::string& target, const std::string& extra = "")
      : viewer_(ctx, port, {.receiveBuffer = 4096, .timeout = 10s}) {
    ok_ = viewer_.open(target, extra + ulmar::testing::paddingLines());
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return viewer_.why(); }
  // Whether the first bytes of an answer came (within 10 s), left unread: the node has routed
  // the request by then.
  bool answered() {
    char c;
    return ok_ && SSL_peek(viewer_.ssl(), &c, 1) == 1;
  }
  // Everything the node sends until it closes the connection (at most 10 s).
  std::string readAll() {
    std::string got = ok_ ? viewer_.read(SIZE_MAX) : std::string();
    if (got.empty()) got = fmt::format("nothing: ok {}, {}, errno {}", ok_, viewer_.why(), errno);
    return got;
  }

 private:
  ulmar::testing::TlsViewer viewer_;
  bool ok_ = false;
};

}  // namespace

// Before the fault was fixed, a stream kept its head's buffer and fields for its whole life
// (about 2 MB each here) and a /health connection kept the buffer while it waited for its next
// request (about 750 KB): 40 clients then hold 30 to 80 MB, the bounds 6 to 10 MB.
TEST(RequestHead, ARoutedRequestKeepsNothingOfItsHead) {
  struct Case {
    const char* name;
    std::string target;
    long long bound;  // bytes per connection, far below the head
    std::chrono::milliseconds held;  // how long the node keeps such a connection at least
  };
  const std::vector<Case> cases = {
      {"stalled stream", "/stream/alice--front/0", 256 * KiB, 30s},
      // The node closes these after its head time-out: the bound must hold before that.
      {"health, answer never read", "/health", 160 * KiB, ulmar::pellam::requestHeadTimeout},
  };
  constexpr int clients = 40;
  ulmar::testing::TlsClientContext ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellam p;
    const ulmar::testing::HeapReport heap(p.dir());
    p.setLauncher(heap.launcher());
    p.configure(cameras);
    p.startServing();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 320 -height 240 -count 1"), 0);
    ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 "));
    // A head of this size is still taken and answered.
    {
      Silent asks(ctx.get(), p.httpsPort(), "/health", "Connection: close\r\n");
      const std::string answer = asks.readAll();
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      ASSERT_TRUE(answer.ends_with("\r\n\r\nOK")) << answer;
    }
    const auto heapBefore = heap.bytes();
    ASSERT_TRUE(heapBefore.has_value()) << "no heap report from the node\n" << p.stderrText();
    const long residentBefore = residentKiB(p.pid());
    // The first connection lives at least this long; every reading counts only until then.
    const auto lastReading = std::chrono::steady_clock::now() + c.held - 1s;
    std::vector<std::unique_ptr<Silent>> held;
    for (int i = 0; i < clients; ++i) {
      held.push_back(std::make_unique<Silent>(ctx.get(), p.httpsPort(), c.target));
      ASSERT_TRUE(held.back()->ok()) << i << ": " << held.back()->why() << "\n" << p.log().substr(0, 3000);
    }
    for (int i = 0; i < clients; ++i) ASSERT_TRUE(held[i]->answered()) << i << ": no answer\n" << p.log().substr(0, 3000);
    // Every request is routed: what the node still holds of the heads counts.
    long long during = 0;
    bool small = false;
    while (!small && std::chrono::steady_clock::now() < lastReading) {
      const auto now = heap.bytes();
      ASSERT_TRUE(now.has_value()) << "no heap report from the node\n" << p.stderrText();
      if (std::chrono::steady_clock::now() >= lastReading) break;
      during = *now;
      small = during - *heapBefore < clients * c.bound;
    }
    const long residentDuring = residentKiB(p.pid());
    std::printf("%s: %d clients with %zu bytes of header lines: heap %lld KiB -> %lld KiB (%lld KiB each, bound %lld);"
                " resident %ld KiB -> %ld KiB\n",
                c.name, clients, ulmar::testing::paddingLines().size(), *heapBefore / KiB, during / KiB,
                (during - *heapBefore) / clients / KiB, c.bound / KiB, residentBefore, residentDuring);
    EXPECT_TRUE(small) << "heap " << *heapBefore / KiB << " KiB -> " << during / KiB << " KiB";
    EXPECT_EQ(p.wait(0ms), -1) << p.stderrText();
  }
}
