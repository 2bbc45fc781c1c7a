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
//
// What the write side rests on:
// - Sealed bytes that the kernel has not taken are the connection's: in sending_ while the
//   socket takes them (busy_), in queued_ when made meanwhile. The thread's room holds a
//   write's records only inside seal(), which hands them to the kernel before it returns.
// - Whoever waits for sealed bytes to go out is a waiter, and owns the connection: busy_
//   holds exactly while there is one, and a waiter is told once nothing is left to send.
// - No operation completes inside the call that starts it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>

#include "platform/guard.h"

namespace ulmar::pellam {

// What a caught exception says, as the system says it for memory that ran out.
std::string describeFault(const std::exception_ptr& fault);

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
  // Replaces any earlier deadline, also one that has fallen due but not yet been handled.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();
  void close();
  // err as the operation that ended by the deadline should report it.
  boost::system::error_code mapped(boost::system::error_code err) const;

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  bool timedOut_ = false;
  // Counts every arming and disarming: a deadline's handler that finds another count than
  // its own was queued before it was replaced, and does nothing.
  std::uint64_t deadline_ = 0;
  // Seen by a deadline's handler that runs after this socket is gone.
  std::shared_ptr<TimedSocket*> self_;
};

// Encrypted bytes waiting for the socket.
using Sealed = std::vector<std::uint8_t>;

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // Throws std::bad_alloc when OpenSSL or the heap has no memory for the connection.
  TlsStream(boost::asio::ip::tcp::socket&& s, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return lowest_.get_executor(); }
  TimedSocket& next_layer() { return lowest_; }
  // Who is at the other end, for the lines about this connection.
  void setPeer(std::shared_ptr<const std::string> peer) { peer_ = std::move(peer); }
  const std::shared_ptr<const std::string>& peer() const { return peer_; }
  // Runs the caller's completion. One that throws could not start its next step: Asio has let
  // go of that coroutine, perhaps of this stream too, and the coroutine's owner says what the
  // connection lost. Nothing is let out into the loop.
  template <class Complete>
  static void completeGuarded(Complete&& complete) noexcept {
    guarded(complete, [](std::string_view) {});
  }
  // The line for a connection whose serving failed with fault (peer may be null), the one
  // place it is written; never throws.
  static void lost(const std::string* peer, std::string_view fault) noexcept;
  static void lost(const std::string* peer, std::exception_ptr fault) noexcept;

  // The server side of the handshake, the only side there is; completes with (error_code).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token);
  // Decrypted bytes into the first non-empty buffer; (error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  // Every byte of buffers, encrypted at once and sent; (error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token);
  // Sends close_notify and waits for the peer's; (error_code).
  template <class Token>
  auto async_shutdown(Token&& token);

  // On the stream's executor: encrypts every byte of b now, and gives the records to the
  // kernel at once when nothing sealed waits before them; what it does not take waits in the
  // connection. b is not needed once this returns.
  error_code seal(boost::asio::const_buffer b);
  // For a coroutine on the stream's executor: until every sealed byte is out; without
  // suspending when none waits.
  boost::asio::awaitable<error_code> drained();
  // seal(b), then drained(); (error, b.size() or 0 on an error).
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> send(boost::asio::const_buffer b);

  // The engine's steps, for the operations above.
  enum class Want { Nothing, Input, Output };
  Want handshakeStep(error_code& ec);
  // Output: bytes produced that must go out first; Input: the socket must be read.
  Want readStep(boost::asio::mutable_buffer b, std::size_t& n, error_code& ec);
  Want shutdownStep(error_code& ec);
  // Reads what the socket has into the input; waits for it when there is nothing. h is
  // called with the outcome, never inside this call.
  template <class Handler>
  void fill(Handler&& h);
  // Nothing sealed waits, or the connection broke: the outcome now, h left to the caller.
  // Else sending goes on, h is taken and called once every sealed byte is out, never inside
  // this call: nothing is returned.
  template <class Handler>
  std::optional<error_code> whenSent(Handler& h);
  // Sealed bytes not yet taken by the kernel, this connection's own or another operation's.
  bool hasOutput() const { return busy_ || !queued_.empty(); }
  // Bytes that the steps made and that wait to go out.
  bool produced() const { return !queued_.empty(); }

  // For the BIO of this stream; never throw.
  int bioRead(char* to, int n) noexcept;
  int bioWrite(const char* from, int n) noexcept;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void operator()(error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler&& h) : handler(std::move(h)) {}
    void operator()(error_code ec) override { handler(ec); }
    Handler handler;
  };
  // One read and one write may wait at once.
  using Waiters = std::array<std::unique_ptr<Waiter>, 2>;

  // Gives from's records to the kernel as far as it takes them now; the rest go to queued_.
  void hand(Sealed& from) noexcept;
  // Starts the socket on queued_; false, the connection broken, when it cannot.
  bool startSending() noexcept;
  void sent(error_code ec) noexcept;
  // Before each SSL call: the error queue and a refused write are that call's alone.
  void beginCall();
  // After an SSL call that returned r short of its end: a wait for output to go or input to
  // come, or the failure in ec.
  Want unfinished(int r, error_code& ec);
  // The error of a failed SSL call that returned r, as asio's engine reports it.
  error_code failure(int r) const;
  error_code eofError() const;
  // Appends what the socket holds to the input without waiting.
  error_code readInput();

  TimedSocket lowest_;
  SSL* ssl_ = nullptr;
  // Received, not yet taken by TLS: [inPos_, inSize_) of in_, sized to what arrived and
  // dropped once taken, so that a connection that sends nothing keeps no input room.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inSize_ = 0;
  std::size_t inPos_ = 0;
  // Where the BIO puts records: queued_, or the thread's room inside seal().
  Sealed* out_ = &queued_;
  Sealed queued_;
  Sealed sending_;
  bool busy_ = false;
  Waiters waiters_;
  // Set for good once the socket failed or there was no memory to send.
  error_code broken_;
  // Why the BIO refused the last write, for the step that sees it fail.
  error_code bioFailed_;
  std::shared_ptr<const std::string> peer_;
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
    for (;;) {
      if (!ec && failed) ec = failed;
      if (ec) break;
      const TlsStream::Want want = step(s, n, ec);
      if (want == TlsStream::Want::Input) {
        s.fill(std::move(self));
        return;
      }
      if (want == TlsStream::Want::Nothing) {
        if (!ec || !s.produced()) break;
        failed = ec;
        ec = {};
      }
      const std::optional<error_code> now = s.whenSent(self);
      if (!now) return;
      ec = *now;
    }
    if (first) {
      net::post(s.get_executor(), [self = std::move(self), ec, n]() mutable { finish(self, ec, n); });
      return;
    }
    finish(self, ec, n);
  }
  template <class Self>
  static void finish(Self& self, error_code ec, std::size_t n) {
    TlsStream::completeGuarded([&] {
      if constexpr (WithCount)
        self.complete(ec, n);
      else
        self.complete(ec);
    });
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
  WriteSome(TlsStream& stream, const Buffers& b) : s(stream), buffers(b) {}
  TlsStream& s;
  Buffers buffers;
  std::size_t n = 0;
  error_code failed;
  bool started = false;
  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (!started) {
      started = true;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer b(*it);
        failed = s.seal(b);
        if (failed) break;
        n += b.size();
      }
      const std::optional<error_code> now = s.whenSent(self);
      if (!now) return;
      ec = *now;
      net::post(s.get_executor(), [self = std::move(self), ec]() mutable { self(ec); });
      return;
    }
    if (!ec) ec = failed;
    TlsStream::completeGuarded([&] { self.complete(ec, ec ? 0 : n); });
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
      tlsdetail::WriteSome<Buffers>(*this, buffers), token, lowest_.socket());
}

template <class Token>
auto TlsStream::async_shutdown(Token&& token) {
  return boost::asio::async_compose<Token, void(error_code)>(
      tlsdetail::Steps<tlsdetail::ShutdownStep, false>{*this, {}}, token, lowest_.socket());
}

template <class Handler>
void TlsStream::fill(Handler&& h) {
  auto& sock = lowest_.socket();
  auto readable = [this, h = std::forward<Handler>(h)](error_code ec) mutable {
    if (!ec) {
      ec = readInput();
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        fill(std::move(h));
        return;
      }
    }
    if (ec == boost::asio::error::eof) ec = eofError();
    h(lowest_.mapped(ec));
  };
  try {
    sock.async_wait(boost::asio::socket_base::wait_read, std::move(readable));
  } catch (const std::bad_alloc&) {
    // Asio takes the handler only once the wait's memory is there: it is still ours to tell,
    // through the queue when the queue can take it.
    boost::asio::post(get_executor(), [r = std::move(readable)]() mutable { r(boost::asio::error::no_memory); });
  }
}

template <class Handler>
std::optional<boost::system::error_code> TlsStream::whenSent(Handler& h) {
  if (broken_) return broken_;
  if (!hasOutput()) return error_code();
  auto slot = std::find(waiters_.begin(), waiters_.end(), nullptr);
  if (slot == waiters_.end()) return boost::asio::error::already_started;
  // The waiter's memory first: should there be none, h is still the caller's.
  void* room = ::operator new(sizeof(WaiterFor<std::decay_t<Handler>>), std::nothrow);
  if (!room) {
    broken_ = boost::asio::error::no_memory;
    return broken_;
  }
  if (!busy_ && !startSending()) {
    ::operator delete(room);
    return broken_;
  }
  slot->reset(new (room) WaiterFor<std::decay_t<Handler>>(std::move(h)));
  return std::nullopt;
}

}  // namespace ulmar::pellam
