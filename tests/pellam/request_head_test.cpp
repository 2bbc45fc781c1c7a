// What a connection keeps of a large request head once the request is routed: nothing. Clients
// of the pellam program that send a head of about 1000 KiB (just under the node's limit) and
// then never read; the node's resident size with them against before.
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

#include "tests/pellam/harness.h"
#include "tests/support/proc_status.h"
#include "tests/support/tls_viewer.h"

using namespace pellamtest;

namespace {

long residentKiB(pid_t pid) { return std::max(0L, ulmar::testing::statusField(pid, "VmRSS:")); }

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
// request (about 750 KB).
TEST(RequestHead, ARoutedRequestKeepsNothingOfItsHead) {
  struct Case {
    const char* name;
    std::string target;
    long boundKiB;  // per connection, far below the head
    std::chrono::seconds settle;
  };
  const std::vector<Case> cases = {
      {"stalled stream", "/stream/alice--front/0", 256, 20s},
      // The node closes these after its head time-out: the bound must hold before that.
      {"health, answer never read", "/health", 160, 7s},
  };
  constexpr int clients = 40;
  ulmar::testing::TlsClientContext ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellam p;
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
    // The allocator hands back what that request freed within its decay time.
    std::this_thread::sleep_for(4s);
    const long before = residentKiB(p.pid());
    std::vector<std::unique_ptr<Silent>> held;
    for (int i = 0; i < clients; ++i) {
      held.push_back(std::make_unique<Silent>(ctx.get(), p.httpsPort(), c.target));
      ASSERT_TRUE(held.back()->ok()) << i << ": " << held.back()->why() << "\n" << p.log().substr(0, 3000);
    }
    long during = 0;
    const bool small = waitFor(
        [&] {
          during = residentKiB(p.pid());
          return during - before < clients * c.boundKiB;
        },
        c.settle);
    std::printf("%s: %d clients with %zu bytes of header lines: resident %ld KiB -> %ld KiB (%ld KiB each)\n", c.name,
                clients, ulmar::testing::paddingLines().size(), before, during, (during - before) / clients);
    EXPECT_TRUE(small) << "resident " << before << " KiB -> " << during << " KiB";
    EXPECT_EQ(p.wait(0ms), -1) << p.stderrText();
  }
}
