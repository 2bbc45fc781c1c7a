// What a connection keeps of a large request head once the request is routed: nothing. Clients
// of the pellam program that send a head of about 1000 KiB (just under the node's limit) and
// then never read; the node's resident size with them against before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pellam/harness.h"

using namespace pellamtest;

namespace {

long residentKiB(pid_t pid) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  long kb = 0;
  for (std::string line; std::getline(in, line);) std::sscanf(line.c_str(), "VmRSS: %ld", &kb);
  return kb;
}

// 1000 header lines of about 1000 bytes each.
std::string padLines() {
  std::string lines;
  const std::string pad(980, 'p');
  for (int i = 0; i < 1000; ++i) lines += fmt::format("X-Pad-{:04}: {}\r\n", i, pad);
  return lines;
}

std::string bigHead(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + padLines() + "\r\n";
}

// A client with a 4 KiB receive buffer that sends its head and never reads.
class Silent {
 public:
  Silent(SSL_CTX* ctx, int port, const std::string& head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    const int c = SSL_connect(ssl_);
    const int w = c == 1 ? SSL_write(ssl_, head.data(), static_cast<int>(head.size())) : 0;
    ok_ = c == 1 && w > 0;
    if (!ok_) why_ = fmt::format("connect {}, write {}, SSL error {}, errno {}", c, w, SSL_get_error(ssl_, c == 1 ? w : c), errno);
  }
  const std::string& why() const { return why_; }
  ~Silent() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Everything the node sends until it closes the connection (at most 10 s).
  std::string readAll() {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    int n = 0;
    while (ok_ && (n = SSL_read(ssl_, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (got.empty()) got = fmt::format("nothing: ok {}, SSL error {}, errno {}", ok_, SSL_get_error(ssl_, n), errno);
    return got;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string why_;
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
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellam p;
    p.configure(cameras);
    p.startServing();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 320 -height 240 -count 1"), 0);
    ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 "));
    const std::string head = bigHead(c.target);
    // A head of this size is still taken and answered.
    {
      Silent asks(ctx, p.httpsPort(), bigHead("/health", "Connection: close\r\n"));
      const std::string answer = asks.readAll();
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      ASSERT_TRUE(answer.ends_with("\r\n\r\nOK")) << answer;
    }
    // The allocator hands back what that request freed within its decay time.
    std::this_thread::sleep_for(4s);
    const long before = residentKiB(p.pid());
    std::vector<std::unique_ptr<Silent>> held;
    for (int i = 0; i < clients; ++i) {
      held.push_back(std::make_unique<Silent>(ctx, p.httpsPort(), head));
      ASSERT_TRUE(held.back()->ok()) << i << ": " << held.back()->why() << "\n" << p.log().substr(0, 3000);
    }
    long during = 0;
    const bool small = waitFor(
        [&] {
          during = residentKiB(p.pid());
          return during - before < clients * c.boundKiB;
        },
        c.settle);
    std::printf("%s: %d clients with %zu-byte heads: resident %ld KiB -> %ld KiB (%ld KiB each)\n", c.name,
                clients, head.size(), before, during, (during - before) / clients);
    EXPECT_TRUE(small) << "resident " << before << " KiB -> " << during << " KiB";
    EXPECT_EQ(p.wait(0ms), -1) << p.stderrText();
  }
  SSL_CTX_free(ctx);
}
