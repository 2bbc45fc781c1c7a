#include "pellam/tls.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "platform/guard.h"
#include "platform/log.h"

namespace ulmar::pellam {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

TimedSocket::TimedSocket(net::ip::tcp::socket&& s)
    : socket_(std::move(s)), timer_(socket_.get_executor()), self_(std::make_shared<TimedSocket*>(this)) {}

TimedSocket::~TimedSocket() = default;

void TimedSocket::expires_after(std::chrono::steady_clock::duration d) {
  timer_.expires_after(d);
  timedOut_ = false;
  const std::uint64_t mine = ++deadline_;
  timer_.async_wait([self = std::weak_ptr<TimedSocket*>(self_), mine](error_code ec) {
    const auto s = self.lock();
    if (ec || !s || (*s)->deadline_ != mine) return;
    (*s)->timedOut_ = true;
    (*s)->close();
  });
}

void TimedSocket::expires_never() {
  ++deadline_;
  timer_.cancel();
}

void TimedSocket::close() {
  error_code ec;
  socket_.close(ec);
}

error_code TimedSocket::mapped(error_code err) const {
  if (timedOut_ && (err == net::error::operation_aborted || err == net::error::bad_descriptor))
    return boost::beast::error::timeout;
  return err;
}

namespace {

TlsStream& streamOf(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

// The BIO between OpenSSL and the stream's buffers: reads take what the socket delivered,
// writes append to what is to be sent. Each call sets the retry flags afresh: OpenSSL reads
// them to tell a wait from a failure, whichever call set them last.
BIO_METHOD* bioMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellam stream");
    if (!bm) return bm;
    BIO_meth_set_write(bm, [](BIO* b, const char* from, int n) {
      BIO_clear_retry_flags(b);
      return streamOf(b).bioWrite(from, n);
    });
    BIO_meth_set_read(bm, [](BIO* b, char* to, int n) {
      BIO_clear_retry_flags(b);
      const int got = streamOf(b).bioRead(to, n);
      if (got < 0) BIO_set_retry_read(b);
      return got;
    });
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// Where a write's records go when nothing of its connection waits before them: most parts
// leave in one send(), and a thousand viewers need not keep a part's room each.
constexpr std::size_t threadRoomKept = 512 * 1024;

Sealed& threadRoom() {
  thread_local Sealed room;
  return room;
}

// A read takes what the socket holds, at most a whole record and its header.
constexpr std::size_t maxRead = 16 * 1024 + 512;

}  // namespace

TlsStream::TlsStream(net::ip::tcp::socket&& s, ssl::context& ctx) : lowest_(std::move(s)) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ && bioMethod() ? BIO_new(bioMethod()) : nullptr;
  if (!ssl_ || !bio) {
    if (bio) BIO_free(bio);
    if (ssl_) SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // As asio's stream: idle connections keep no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // A peer asks for a new handshake at most once it is in: refused, whatever the library's
  // default of the day.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(ssl_);
  error_code ec;
  lowest_.socket().non_blocking(true, ec);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::string describeFault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    return error_code(net::error::no_memory).message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TlsStream::lost(const std::string* peer, std::string_view fault) noexcept {
  guarded([&] { log::printf("http: panic serving {}: {}", peer ? std::string_view(*peer) : std::string_view(), fault); },
          [](std::string_view) {});
}

void TlsStream::lost(const std::string* peer, std::exception_ptr fault) noexcept {
  guarded([&] { lost(peer, describeFault(fault)); }, [](std::string_view) {});
}

int TlsStream::bioRead(char* to, int n) noexcept {
  const std::size_t have = inSize_ - inPos_;
  if (have == 0) return -1;
  const std::size_t k = std::min(have, static_cast<std::size_t>(n));
  std::memcpy(to, in_.get() + inPos_, k);
  inPos_ += k;
  if (inPos_ == inSize_) {
    in_.reset();
    inPos_ = inSize_ = 0;
  }
  return static_cast<int>(k);
}

int TlsStream::bioWrite(const char* from, int n) noexcept {
  try {
    out_->insert(out_->end(), from, from + n);
    return n;
  } catch (const std::exception&) {
    bioFailed_ = net::error::no_memory;
    return -1;
  }
}

error_code TlsStream::readInput() {
  auto& sock = lowest_.socket();
  error_code ec;
  // At least one byte: a closed connection has nothing available and ends with the read.
  const std::size_t room = std::clamp<std::size_t>(sock.available(ec), 1, maxRead);
  if (ec) return ec;
  const std::size_t have = inSize_ - inPos_;
  std::unique_ptr<std::uint8_t[]> to;
  try {
    to = std::make_unique_for_overwrite<std::uint8_t[]>(have + room);
  } catch (const std::exception&) {
    return net::error::no_memory;
  }
  if (have > 0) std::memcpy(to.get(), in_.get() + inPos_, have);
  const std::size_t n = sock.read_some(net::buffer(to.get() + have, room), ec);
  if (have + n > 0) {
    in_ = std::move(to);
    inPos_ = 0;
    inSize_ = have + n;
  }
  return ec;
}

error_code TlsStream::failure(int r) const {
  const int e = SSL_get_error(ssl_, r);
  if (bioFailed_) return bioFailed_;
  const auto sys = static_cast<int>(ERR_get_error());
  switch (e) {
    case SSL_ERROR_SSL:
      return error_code(sys, net::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      return sys == 0 ? error_code(ssl::error::unspecified_system_error)
                      : error_code(sys, net::error::get_ssl_category());
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    default:
      return ssl::error::unexpected_result;
  }
}

error_code TlsStream::eofError() const {
  // As asio's: a peer that ends the connection without close_notify truncated the stream.
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ssl::error::stream_truncated;
  return net::error::eof;
}

void TlsStream::beginCall() {
  ERR_clear_error();
  bioFailed_ = {};
}

TlsStream::Want TlsStream::unfinished(int r, error_code& ec) {
  const int e = SSL_get_error(ssl_, r);
  if (!bioFailed_ && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE))
    return produced() ? Want::Output : Want::Input;
  ec = failure(r);
  return Want::Nothing;
}

TlsStream::Want TlsStream::handshakeStep(error_code& ec) {
  beginCall();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return produced() ? Want::Output : Want::Nothing;
  return unfinished(r, ec);
}

TlsStream::Want TlsStream::readStep(net::mutable_buffer b, std::size_t& n, error_code& ec) {
  if (b.size() == 0) return Want::Nothing;
  beginCall();
  const int r = SSL_read(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Want::Nothing;
  }
  return unfinished(r, ec);
}

TlsStream::Want TlsStream::shutdownStep(error_code& ec) {
  beginCall();
  const int r = SSL_shutdown(ssl_);
  if (r == 1) return produced() ? Want::Output : Want::Nothing;
  if (r == 0 && !bioFailed_) return produced() ? Want::Output : Want::Input;
  return unfinished(r, ec);
}

error_code TlsStream::seal(net::const_buffer b) {
  if (broken_) return broken_;
  const bool direct = !hasOutput();
  Sealed& to = direct ? threadRoom() : queued_;
  out_ = &to;
  error_code ec;
  const auto* p = static_cast<const std::uint8_t*>(b.data());
  for (std::size_t left = b.size(); left > 0 && !ec;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
    beginCall();
    const int r = SSL_write(ssl_, p, chunk);
    if (r <= 0) {
      ec = failure(r);
      break;
    }
    p += r;
    left -= static_cast<std::size_t>(r);
  }
  out_ = &queued_;
  // Also a failure's alert goes out.
  if (direct) hand(to);
  return ec ? ec : broken_;
}

void TlsStream::hand(Sealed& from) noexcept {
  error_code ec;
  const std::size_t n = from.empty() ? 0 : lowest_.socket().write_some(net::buffer(from), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (ec) {
    broken_ = lowest_.mapped(ec);
  } else if (n < from.size()) {
    try {
      queued_.assign(from.begin() + static_cast<std::ptrdiff_t>(n), from.end());
    } catch (const std::exception&) {
      broken_ = net::error::no_memory;
    }
  }
  from.clear();
  // A thread keeps room for a camera's part, not for the largest part it ever sent.
  if (from.capacity() > threadRoomKept) Sealed().swap(from);
}

bool TlsStream::startSending() noexcept {
  sending_.swap(queued_);
  try {
    net::async_write(lowest_.socket(), net::buffer(sending_), [this](error_code e, std::size_t) { sent(e); });
  } catch (const std::exception&) {
    // No memory to wait for the socket: this connection cannot go on.
    Sealed().swap(sending_);
    broken_ = net::error::no_memory;
    return false;
  }
  busy_ = true;
  return true;
}

void TlsStream::sent(error_code ec) noexcept {
  busy_ = false;
  // A viewer that is slow to read keeps a part's room only while it waits.
  Sealed().swap(sending_);
  if (ec && !broken_) broken_ = lowest_.mapped(ec);
  // What was sealed meanwhile goes out before those waiting are told: they wait for it all.
  if (!broken_ && !queued_.empty() && startSending()) return;
  Waiters told;
  told.swap(waiters_);
  const error_code outcome = broken_;
  // Each waiter owns the connection: once the last has run, this stream may be gone. A waiter
  // whose next step could not start has let go of its coroutine, whose owner says so; its
  // fault ends here, never in the loop.
  for (auto& w : told)
    if (w) guarded([&] { (*w)(outcome); }, [](std::string_view) {});
}

net::awaitable<error_code> TlsStream::drained() {
  if (broken_ || !hasOutput()) co_return broken_;
  auto token = net::as_tuple(net::use_awaitable);
  auto [e] = co_await net::async_initiate<decltype(token), void(error_code)>(
      [this](auto h) {
        if (const auto now = whenSent(h)) net::post(get_executor(), [h = std::move(h), e = *now]() mutable { std::move(h)(e); });
      },
      token);
  co_return e;
}

net::awaitable<std::tuple<error_code, std::size_t>> TlsStream::send(net::const_buffer b) {
  error_code ec = seal(b);
  const error_code waited = co_await drained();
  if (!ec) ec = waited;
  co_return std::tuple{ec, ec ? std::size_t{0} : b.size()};
}

}  // namespace ulmar::pellam
