#include "pellam/tls.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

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
  timer_.async_wait([self = std::weak_ptr<TimedSocket*>(self_)](error_code ec) {
    const auto s = self.lock();
    if (ec || !s) return;
    (*s)->timedOut_ = true;
    (*s)->close();
  });
}

void TimedSocket::expires_never() { timer_.cancel(); }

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
// writes append to what is to be sent.
BIO_METHOD* bioMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellam stream");
    if (!bm) return bm;
    BIO_meth_set_write(bm, [](BIO* b, const char* from, int n) { return streamOf(b).bioWrite(from, n); });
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

// The error asio's TLS engine reports for a failed call that returned r.
error_code failure(SSL* ssl, int r) {
  const int e = SSL_get_error(ssl, r);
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

// Where a write encrypts when nothing of its connection waits to be sent: most parts leave in
// one send(), and a thousand viewers need not keep a part's room each.
constexpr std::size_t threadOutKept = 512 * 1024;

Sealed& threadOut() {
  thread_local Sealed out;
  return out;
}

}  // namespace

TlsStream::TlsStream(net::ip::tcp::socket&& s, ssl::context& ctx) : lowest_(std::move(s)) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
  if (!ssl_ || !bio) {
    if (bio) BIO_free(bio);
    if (ssl_) SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // As asio's stream: idle connections keep no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
  error_code ec;
  lowest_.socket().non_blocking(true, ec);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

int TlsStream::bioRead(char* to, int n) {
  const std::size_t have = in_.size() - inPos_;
  if (have == 0) return -1;
  const std::size_t k = std::min(have, static_cast<std::size_t>(n));
  std::memcpy(to, in_.data() + inPos_, k);
  inPos_ += k;
  if (inPos_ == in_.size()) {
    inPos_ = 0;
    // Past the handshake, what arrives is small: no room is kept for it.
    if (in_.capacity() > 4096)
      std::vector<std::uint8_t>().swap(in_);
    else
      in_.clear();
  }
  return static_cast<int>(k);
}

int TlsStream::bioWrite(const char* from, int n) {
  try {
    out_->insert(out_->end(), from, from + n);
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

error_code TlsStream::readInput() {
  constexpr std::size_t room = 16 * 1024;
  const std::size_t had = in_.size();
  try {
    in_.resize(had + room);
  } catch (const std::exception&) {
    return net::error::no_memory;
  }
  error_code ec;
  const std::size_t n = lowest_.socket().read_some(net::buffer(in_.data() + had, room), ec);
  in_.resize(had + n);
  return ec;
}

error_code TlsStream::eofError() const {
  // As asio's: a peer that ends the connection without close_notify truncated the stream.
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ssl::error::stream_truncated;
  return net::error::eof;
}

TlsStream::Want TlsStream::handshakeStep(error_code& ec) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return hasOutput() ? Want::Output : Want::Nothing;
  const int e = SSL_get_error(ssl_, r);
  if (hasOutput() && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) return Want::Output;
  if (e == SSL_ERROR_WANT_READ) return Want::Input;
  ec = failure(ssl_, r);
  return Want::Nothing;
}

TlsStream::Want TlsStream::readStep(net::mutable_buffer b, std::size_t& n, error_code& ec) {
  if (b.size() == 0) return Want::Nothing;
  ERR_clear_error();
  const int r = SSL_read(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Want::Nothing;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return hasOutput() ? Want::Output : Want::Input;
  ec = failure(ssl_, r);
  return Want::Nothing;
}

bool TlsStream::encrypt(net::const_buffer b, error_code& ec) {
  if (b.size() == 0) return true;
  if (out_ == &own_ && own_.empty() && !busy_) {
    out_ = &threadOut();
    out_->clear();
  }
  ERR_clear_error();
  const int r = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
  if (r <= 0) ec = failure(ssl_, r);
  return r > 0;
}

TlsStream::Want TlsStream::shutdownStep(error_code& ec) {
  ERR_clear_error();
  const int r = SSL_shutdown(ssl_);
  if (r == 1) return hasOutput() ? Want::Output : Want::Nothing;
  if (r == 0) return hasOutput() ? Want::Output : Want::Input;
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return hasOutput() ? Want::Output : Want::Input;
  ec = failure(ssl_, r);
  return Want::Nothing;
}

void TlsStream::complete(std::vector<std::move_only_function<void(error_code)>>& who, error_code ec, bool now) {
  std::vector<std::move_only_function<void(error_code)>> done;
  done.swap(who);
  for (auto& d : done) {
    if (now) {
      d(ec);
      continue;
    }
    try {
      net::post(get_executor(), [d = std::move(d), ec]() mutable { d(ec); });
    } catch (const std::exception&) {
      d(ec);  // no room to queue it: the caller's frame is already safe to resume on
    }
  }
}

void TlsStream::flush(std::move_only_function<void(error_code)> done) {
  std::vector<std::move_only_function<void(error_code)>> one;
  try {
    if (busy_) {
      waitNext_.push_back(std::move(done));
      return;
    }
    one.push_back(std::move(done));
  } catch (const std::exception&) {
    // Cannot even note the waiter: it is told at once that nothing went out.
    done(net::error::no_memory);
    return;
  }
  if (broken_ || out_->empty()) {
    if (out_ != &own_) out_ = &own_;
    complete(one, broken_, false);
    return;
  }
  waitSent_ = std::move(one);
  if (sendNow()) complete(waitSent_, broken_, false);
}

net::awaitable<std::tuple<error_code, std::size_t>> TlsStream::send(net::const_buffer b) {
  error_code ec;
  const bool ok = encrypt(b, ec);
  bool done = false;
  if (!busy_) {
    if (broken_ || out_->empty()) {
      out_ = &own_;
      done = true;
    } else {
      done = sendNow();
    }
  }
  if (!done) {
    auto token = net::as_tuple(net::use_awaitable);
    auto [e] = co_await net::async_initiate<decltype(token), void(error_code)>(
        [this](auto h) { flush([h = std::move(h)](error_code e) mutable { std::move(h)(e); }); }, token);
    (void)e;
  }
  const error_code err = ok ? broken_ : ec;
  co_return std::tuple{err, err ? std::size_t{0} : b.size()};
}

bool TlsStream::sendNow() {
  Sealed& from = *out_;
  out_ = &own_;
  error_code ec;
  const std::size_t n = lowest_.socket().write_some(net::buffer(from), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (ec || n == from.size()) {
    from.clear();
    // A thread keeps room for a camera's part, not for the largest part it ever sent.
    if (from.capacity() > threadOutKept) Sealed().swap(from);
    if (ec) broken_ = lowest_.mapped(ec);
    return true;
  }
  try {
    if (&from == &own_) {
      sending_.swap(own_);
      sending_.erase(sending_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      sending_.assign(from.begin() + static_cast<std::ptrdiff_t>(n), from.end());
    }
  } catch (const std::exception&) {
    from.clear();
    broken_ = net::error::no_memory;
    return true;
  }
  from.clear();
  try {
    net::async_write(lowest_.socket(), net::buffer(sending_), [this](error_code e, std::size_t) { sent(e); });
  } catch (const std::exception&) {
    // No memory to wait for the socket: this connection cannot go on.
    Sealed().swap(sending_);
    broken_ = net::error::no_memory;
    return true;
  }
  busy_ = true;
  return false;
}

void TlsStream::sent(error_code ec) {
  busy_ = false;
  // A viewer that is slow to read keeps a part's room only while it waits.
  Sealed().swap(sending_);
  if (ec) broken_ = lowest_.mapped(ec);
  std::vector<std::move_only_function<void(error_code)>> done;
  done.swap(waitSent_);
  // What was written meanwhile goes out before anyone is told, so that those told may write.
  if (!waitNext_.empty()) {
    waitSent_.swap(waitNext_);
    if (broken_ || own_.empty() || sendNow()) complete(waitSent_, broken_, false);
  }
  complete(done, broken_, true);
}

}  // namespace ulmar::pellam
