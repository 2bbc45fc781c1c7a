#pragma once
// A TLS server stream over one TCP socket, for the viewer streams. Unlike asio::ssl::stream,
// which hands each TLS record of a write to the socket on its own through a small buffer pair,
// a write here encrypts all of its bytes at once and gives the kernel the records in one
// send(); only what the socket does not take at once waits for it, in a buffer of the
// connection's own. Errors are those asio::ssl::stream reports for the same events, so that
// callers and log lines see no difference.
//
// All operations run on the socket's executor (a strand): one read and one write may be
// outstanding at once, like asio's stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>


namespace ulmar::pellam {

// The lowest layer: the socket and a deadline that closes it, like beast::tcp_stream's.
class TimedSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit TimedSocket(boost::asio::ip::tcp::socket&& s);
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Past d from now the socket is closed and what waits on it ends with the time-out error.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();
  void close();
  // err as the operation that ended by the deadline should report it.
  boost::system::error_code mapped(boost::system::error_code err) const;

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  bool timedOut_ = false;
  // Seen by a deadline's handler that runs after this socket is gone.
  std::shared_ptr<TimedSocket*> self_;
};

// Encrypted bytes waiting for the socket.
using Sealed = std::vector<std::uint8_t>;

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // Throws std::bad_alloc when OpenSSL has no memory for the connection.
  TlsStream(boost::asio::ip::tcp::socket&& s, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return lowest_.get_executor(); }
  TimedSocket& next_layer() { return lowest_; }

  // The server side of the handshake, the only side there is; completes with (error_code).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token);
  // Decrypted bytes into the first non-empty buffer; (error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  // Every byte of buffers, encrypted at once and sent; (error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token);
  // For a coroutine on the stream's executor: every byte of b, encrypted at once and sent.
  // Unlike async_write_some it does not suspend when the kernel takes them all at once.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> send(boost::asio::const_buffer b);
  // Sends close_notify and waits for the peer's; (error_code).
  template <class Token>
  auto async_shutdown(Token&& token);

  // The engine's steps, for the operations above.
  enum class Want { Nothing, Input, Output };
  Want handshakeStep(error_code& ec);
  // Output: bytes produced that must go out first; Input: the socket must be read.
  Want readStep(boost::asio::mutable_buffer b, std::size_t& n, error_code& ec);
  bool encrypt(boost::asio::const_buffer b, error_code& ec);
  Want shutdownStep(error_code& ec);
  // Reads what the socket has into the input; waits for it when there is nothing.
  template <class Handler>
  void fill(Handler&& h);
  // Sends every byte encrypted so far; then done(ec), never before this call returns.
  void flush(std::move_only_function<void(error_code)> done);
  bool hasOutput() const { return !out_->empty(); }

  // For the BIO of this stream.
  int bioRead(char* to, int n);
  int bioWrite(const char* from, int n);

 private:
  // Sends what is encrypted; true when it all went or the connection broke, false when the
  // rest goes on without waiting (busy_).
  bool sendNow();
  void sent(error_code ec);
  error_code eofError() const;
  // Appends what the socket holds to the input without waiting.
  error_code readInput();
  void complete(std::vector<std::move_only_function<void(error_code)>>& who, error_code ec, bool now);

  TimedSocket lowest_;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> in_;  // received, not yet taken by TLS
  std::size_t inPos_ = 0;
  bool inEof_ = false;
  error_code inError_;
  // Encrypted, not yet sent: out_ points at the connection's own buffer, or while a write
  // encrypts with nothing waiting, at a buffer of the thread's (most parts go out at once).
  Sealed own_;
  Sealed* out_ = &own_;
  Sealed sending_;
  bool busy_ = false;
  error_code broken_;
  std::vector<std::move_only_function<void(error_code)>> waitSent_, waitNext_;
};

namespace tlsdetail {

namespace net = boost::asio;
using boost::system::error_code;

// Runs one engine step after another, flushing and reading between them as it asks, until it
// is done or fails; a failure's alert goes out before the error is reported.
template <class Step, bool WithCount>
struct Steps {
  Steps(TlsStream& stream, Step st) : s(stream), step(std::move(st)) {}
  TlsStream& s;
  Step step;
  bool started = false;
  error_code failed;
  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    const bool first = !started;
    started = true;
    std::size_t n = 0;
    if (!ec && failed) ec = failed;
    if (!ec) {
      switch (step(s, n, ec)) {
        case TlsStream::Want::Output:
          s.flush([self = std::move(self)](error_code e) mutable { self(e); });
          return;
        case TlsStream::Want::Input:
          s.fill(std::move(self));
          return;
        case TlsStream::Want::Nothing:
          if (ec && s.hasOutput()) {
            failed = ec;
            s.flush([self = std::move(self)](error_code e) mutable { self(e); });
            return;
          }
          break;
      }
    }
    if (first) {
      net::post(s.get_executor(), [self = std::move(self), ec, n]() mutable { finish(self, ec, n); });
      return;
    }
    finish(self, ec, n);
  }
  template <class Self>
  static void finish(Self& self, error_code ec, std::size_t n) {
    if constexpr (WithCount)
      self.complete(ec, n);
    else
      self.complete(ec);
  }
};

struct HandshakeStep {
  TlsStream::Want operator()(TlsStream& s, std::size_t&, error_code& ec) { return s.handshakeStep(ec); }
};

struct ShutdownStep {
  TlsStream::Want operator()(TlsStream& s, std::size_t&, error_code& ec) { return s.shutdownStep(ec); }
};

template <class Buffers>
struct ReadStep {
  Buffers buffers;
  TlsStream::Want operator()(TlsStream& s, std::size_t& n, error_code& ec) {
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
      if (net::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    return s.readStep(b, n, ec);
  }
};

template <class Buffers>
struct WriteSome {
  TlsStream& s;
  Buffers buffers;
  template <class Self>
  void operator()(Self& self) {
    error_code ec;
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer b(*it);
      if (!s.encrypt(b, ec)) break;
      n += b.size();
    }
    s.flush([self = std::move(self), n, ec](error_code e) mutable {
      if (!e) e = ec;
      self.complete(e, e ? 0 : n);
    });
  }
};

}  // namespace tlsdetail

template <class Token>
auto TlsStream::async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code)>(
      tlsdetail::Steps<tlsdetail::HandshakeStep, false>{*this, {}}, token, lowest_.socket());
}

template <class Buffers, class Token>
auto TlsStream::async_read_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      tlsdetail::Steps<tlsdetail::ReadStep<Buffers>, true>{*this, {buffers}}, token, lowest_.socket());
}

template <class Buffers, class Token>
auto TlsStream::async_write_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      tlsdetail::WriteSome<Buffers>{*this, buffers}, token, lowest_.socket());
}

template <class Token>
auto TlsStream::async_shutdown(Token&& token) {
  return boost::asio::async_compose<Token, void(error_code)>(
      tlsdetail::Steps<tlsdetail::ShutdownStep, false>{*this, {}}, token, lowest_.socket());
}

template <class Handler>
void TlsStream::fill(Handler&& h) {
  auto& sock = lowest_.socket();
  sock.async_wait(boost::asio::socket_base::wait_read,
                  [this, h = std::forward<Handler>(h)](error_code ec) mutable {
                    if (!ec) {
                      ec = readInput();
                      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                        fill(std::move(h));
                        return;
                      }
                    }
                    if (ec == boost::asio::error::eof) ec = eofError();
                    h(lowest_.mapped(ec));
                  });
}

}  // namespace ulmar::pellam
