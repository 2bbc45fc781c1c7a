/*
 * Holds a TLS test client built on OpenSSL. TlsClientContext owns a context that skips certificate
 * checks. TlsViewer connects a TCP socket to a loopback port and binds an SSL object to it;
 * callers then run handshake, get and read or readSome, in that order. Each step records its
 * failure through fail, which keeps only the first reason.
 */
#include "tests/support/tls_viewer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

#include "tests/support/ports.h"

namespace ulmar::testing {

TlsClientContext::TlsClientContext(int minVersion, int maxVersion) {
  // A write to a server that has gone is an error of that write, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return;
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // A zero leaves OpenSSL's own bound on that side.
  if (minVersion) SSL_CTX_set_min_proto_version(ctx_, minVersion);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

TlsViewer::TlsViewer(SSL_CTX* ctx, int port, const TlsViewerOptions& options)
    : nonBlocking_(options.nonBlocking) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket: " + std::string(std::strerror(errno)));
    return;
  }
  if (options.receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  if (options.timeout.count() > 0) {
    // The timeout is in whole seconds, and the same limit applies to reads and writes.
    timeval tv{static_cast<time_t>(options.timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (options.noDelay) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_in sa = loopbackAddress(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fail("connect: " + std::string(std::strerror(errno)));
    return;
  }
  // connected_ is set before the SSL object is made, so connected() can be true while ok() is
  // false when ctx is null or SSL_new fails.
  connected_ = true;
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl_) {
    fail("SSL_new failed");
    return;
  }
  SSL_set_fd(ssl_, fd_);
}

TlsViewer::~TlsViewer() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void TlsViewer::fail(std::string what) {
  // Later failures are dropped; the first queued OpenSSL error is peeked, not removed, and
  // appended to the reason.
  if (!why_.empty()) return;
  if (const unsigned long e = ERR_peek_error()) what += std::string(" (") + ERR_error_string(e, nullptr) + ")";
  why_ = std::move(what);
}

bool TlsViewer::handshake() {
  if (!ssl_) return false;
  if (SSL_connect(ssl_) == 1) return true;
  fail("TLS handshake failed: " + std::string(std::strerror(errno)));
  return false;
}

bool TlsViewer::get(std::string_view path, std::string_view headerLines) {
  if (!ssl_) return false;
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headerLines) + "\r\n";
  if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) {
    fail("request not sent: " + std::string(std::strerror(errno)));
    return false;
  }
  // Blocking ends only after the request has been written, so the write waits as usual but later
  // reads can return at once with nothing.
  if (nonBlocking_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

std::string TlsViewer::read(std::size_t want) {
  std::string got;
  char buf[65536];
  // Stops on the first n <= 0: end of stream, an error, a timeout or, when non-blocking, no data
  // yet. A short result can mean any of these.
  while (got.size() < want) {
    const int n = readSome(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

int TlsViewer::readSome(char* buf, int size) { return ssl_ ? SSL_read(ssl_, buf, size) : -1; }

void TlsViewer::cut() {
  // shutdown rather than close: reads blocked in other threads wake up, and the descriptor stays
  // valid for the destructor to close.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string paddingLines() {
  std::string lines;
  const std::string pad(980, 'p');
  // Each line is "X-Pad-NNNN: " (12 bytes), 980 pad bytes and CR LF: 994 bytes. 1000 lines make
  // 994000 bytes, about 971 KiB.
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    // %04d of 0 to 999 is always four digits, so the 12 characters and the NUL fit in name.
    std::snprintf(name, sizeof name, "X-Pad-%04d: ", i);
    lines += name + pad + "\r\n";
  }
  return lines;
}

}  // namespace ulmar::testing
