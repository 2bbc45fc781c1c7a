#pragma once
// A viewer of the live view's streams: a blocking OpenSSL client on 127.0.0.1 that trusts
// any certificate, as the tests and benchmarks use it to ask for a stream or /health.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ulmar::testing {

// A client context that does not check the server's certificate; versions 0 leave
// OpenSSL's bounds (TLS1_2_VERSION, TLS1_3_VERSION pin one).
class TlsClientContext {
 public:
  explicit TlsClientContext(int minVersion = 0, int maxVersion = 0);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

struct TlsViewerOptions {
  int receiveBuffer = 0;                 // SO_RCVBUF in bytes; 0 keeps the kernel's
  std::chrono::seconds timeout{20};      // each blocking read and write; 0 waits for ever
  bool noDelay = false;                  // TCP_NODELAY, as curl sets it
  bool nonBlocking = false;              // the socket turns non-blocking once the request is sent
};

// One connection. Every step reports failure instead of throwing; ok() says whether all went
// well so far, and why() what failed first.
class TlsViewer {
 public:
  TlsViewer(SSL_CTX* ctx, int port, const TlsViewerOptions& options = {});
  ~TlsViewer();
  TlsViewer(const TlsViewer&) = delete;
  TlsViewer& operator=(const TlsViewer&) = delete;

  bool connected() const { return connected_; }
  bool handshake();
  // Sends "GET path HTTP/1.1" with a Host line, then headerLines (each ending in CR LF).
  bool get(std::string_view path, std::string_view headerLines = {});
  // Handshake and request in one, as a browser opening the page's stream.
  bool open(std::string_view path, std::string_view headerLines = {}) {
    return connected_ && handshake() && get(path, headerLines);
  }
  // Reads until want bytes came or the stream ended.
  std::string read(std::size_t want);
  // One SSL_read into buf.
  int readSome(char* buf, int size);
  // Ends the connection's waits at once, from any thread.
  void cut();

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  void fail(std::string what);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool nonBlocking_ = false;
  std::string why_;
};

// 1000 header lines of about 1000 bytes each ("X-Pad-0000: ppp...\r\n"): a head of about
// 1000 KiB, just under the live view's limit.
std::string paddingLines();

}  // namespace ulmar::testing
