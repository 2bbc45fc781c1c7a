// The one translation unit that holds Boost.Beast: it compiles slowly.
#include "pellam/https.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "pellam/answer.h"
#include "pellam/endpoint.h"
#include "pellam/frame_picture.h"
#include "pellam/router.h"
#include "pellam/stream_part.h"
#include "pellam/tick.h"
#include "pellam/tls.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/tcp.h"

namespace ulmar::pellam {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr auto tok = net::as_tuple(net::use_awaitable);

using Stream = TlsStream;

struct Conn {
  Conn(tcp::socket&& s, ssl::context& ctx) : stream(std::move(s), ctx) {}
  // Set by the server before the connection is served.
  const std::string& peer() const { return *stream.peer(); }
  Stream stream;
};

Result<> loadKeyPair(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  auto cert = readWholeFile(certFile, maxConfigFileBytes);
  if (!cert) return fail(cert.error());
  auto key = readWholeFile(keyFile, maxConfigFileBytes);
  if (!key) return fail(key.error());
  error_code ec;
  ctx.use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return fail(errorf("tls: failed to load certificate from {}: {}", certFile, ec.message()));
  ctx.use_private_key(net::buffer(*key), ssl::context::pem, ec);
  if (ec) return fail(errorf("tls: failed to load private key from {}: {}", keyFile, ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return fail(errorf("tls: private key does not match public key"));
  return {};
}

// The platform listens, as for the ingest; the acceptor takes a descriptor of its own.
Result<> openAcceptor(tcp::acceptor& acc, const std::string& addr) {
  auto ln = TcpListener::listen(addr);
  if (!ln) return fail(ln.error());
  return adoptListener(acc, (*ln)->fd(), addr);
}

class Server {
 public:
  Server(const Node& node, net::io_context& ioc, net::thread_pool& workers, ssl::context& ctx)
      : node_(node),
        ioc_(ioc),
        workers_(workers),
        ctx_(ctx),
        acceptor_(ioc),
        offlinePart_(node.offlineJPEG.empty() ? Bytes() : streamPart(node.offlineJPEG)) {
    for (unsigned i = 0; i < strandsPerThread * loopThreads(); ++i) strands_.push_back(net::make_strand(ioc_));
  }

  ~Server() { serving_->store(false); }

  tcp::acceptor& acceptor() { return acceptor_; }

  // Runs the accept loop until the server is closed; ended is told of any other end.
  void startAccepting(std::function<void(std::exception_ptr)> ended) {
    acceptEnded_ = std::move(ended);
    net::co_spawn(ioc_, acceptLoop(false), [this](std::exception_ptr e) { acceptEnded_(e); });
  }

 private:
  // A loop whose operation could not start for want of memory was let go by Asio: another
  // takes its place, after a pause.
  struct Restart {
    explicit Restart(Server& s) : server(s) {}
    Server& server;
    std::shared_ptr<const std::atomic<bool>> serving = server.serving_;
    // An exception that ends the loop goes to its completion instead.
    const int unwinding = std::uncaught_exceptions();
    ~Restart() {
      if (std::uncaught_exceptions() > unwinding || !serving->load() || server.closed()) return;
      try {
        net::co_spawn(server.ioc_, server.acceptLoop(true), [s = &server](std::exception_ptr e) { s->acceptEnded_(e); });
      } catch (...) {
        server.acceptEnded_(std::current_exception());
      }
    }
  };

  net::awaitable<void> acceptLoop(bool afterFault) {
    Restart restart(*this);
    AcceptPause pause;
    if (afterFault) {
      net::steady_timer t(ioc_, pause.next());
      co_await t.async_wait(tok);
    }
    for (;;) {
      error_code ec;
      try {
        std::tie(ec) = co_await acceptor_.async_wait(tcp::acceptor::wait_read, tok);
      } catch (const std::bad_alloc&) {
        ec = net::error::no_memory;  // no memory to wait for a connection: as a failed accept
      }
      tcp::socket sock(strands_[nextStrand_++ % strands_.size()]);
      if (!ec) {
        const Accepted a = acceptPending(acceptor_, sock);
        if (a.ec == net::error::would_block || a.ec == net::error::try_again) continue;
        if (a.taken) {
          // A connection that could not be set up: it alone is lost.
          logged([&] { log::printf("http: TLS handshake error from {}: {}", endpointText(a.from), a.ec.message()); });
          continue;
        }
        ec = a.ec;
      }
      if (ec) {
        if (closed_.load()) co_return;
        const auto wait = pause.next();
        logged([&] { log::printf("http: Accept error: {}; retrying in {}ms", ec.message(), wait.count()); });
        net::steady_timer t(ioc_, wait);
        co_await t.async_wait(tok);
        continue;
      }
      pause.reset();
      admit(std::move(sock));
    }
  }

 public:
  bool closed() const { return closed_.load(); }

  // Closes the listener and every connection, from any thread.
  void close() noexcept {
    try {
      postClose();
    } catch (...) {
      // No memory to hand the close to the loop: the loop stops instead, which ends serving.
      closed_.store(true);
      ioc_.stop();
    }
  }

 private:
  void postClose() {
    net::post(ioc_, [this] {
      closed_.store(true);
      error_code ec;
      acceptor_.close(ec);
      std::vector<std::shared_ptr<Conn>> open;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, w] : conns_)
          if (auto c = w.lock()) open.push_back(std::move(c));
      }
      for (auto& c : open) closeConn(c);
    });
  }

 private:
  // A line that cannot be written for want of memory is lost, never the loop that writes it.
  template <typename Line>
  static void logged(Line&& line) noexcept {
    guarded(line, [](std::string_view) {});
  }

  // Sets up and starts one accepted connection. One that cannot be set up (no memory for its
  // TLS state or its own objects) is closed with a line and costs nothing else.
  void admit(tcp::socket&& sock) noexcept {
    error_code pec;
    // Small answers go out at once instead of waiting for the peer's delayed acknowledgement
    // of the TLS records written before them.
    sock.set_option(tcp::no_delay(true), pec);
    const auto ep = sock.remote_endpoint(pec);
    std::string peer;
    try {
      if (!pec) peer = endpointText(ep);
      auto c = std::make_shared<Conn>(std::move(sock), ctx_);
      c->stream.setPeer(std::make_shared<const std::string>(peer));
      const std::uint64_t id = add(c);
      try {
        auto ex = c->stream.get_executor();
        net::co_spawn(ex, served(c, id), [this, id, who = c->stream.peer()](std::exception_ptr e) {
          remove(id);
          if (e) TlsStream::lost(who.get(), e);
        });
      } catch (...) {
        remove(id);
        throw;
      }
    } catch (...) {
      // What was made of the connection is gone with its socket, closed by now.
      logged([&] { log::printf("http: TLS handshake error from {}: {}", peer, describeFault(std::current_exception())); });
    }
  }

  // A connection that ends because memory ran out says so; other ends are the peer's.
  static void lostMemory(const Conn& c, error_code ec) noexcept {
    if (ec == net::error::no_memory) logged([&] { TlsStream::lost(&c.peer(), ec.message()); });
  }

  static void closeConn(const std::shared_ptr<Conn>& c) {
    net::post(c->stream.get_executor(), [c] { beast::get_lowest_layer(c->stream).close(); });
  }

  std::uint64_t add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = nextId_++;
    conns_[id] = c;
    if (closed_.load()) closeConn(c);
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }

  net::awaitable<void> writeAll(Conn& c, std::string_view bytes) {
    co_await net::async_write(c.stream, net::buffer(bytes.data(), bytes.size()), tok);
  }

  // Asio lets go of a coroutine whose next operation could not start for want of memory,
  // without an exception in it: its frames are destroyed, and this says so for a connection.
  struct Dropped {
    Server& server;
    std::uint64_t id;
    std::shared_ptr<const std::string> peer;
    // The caller's: it outlives this. However the connection's coroutine ends (dropped, or by
    // a fault that its completion reports), a stream's watcher may still read from the socket
    // without a deadline while the server no longer lists it: the socket is closed here, which
    // ends both. After an orderly end it is closed already.
    Conn& conn;
    std::shared_ptr<const std::atomic<bool>> serving = server.serving_;
    bool ended = false;
    ~Dropped() {
      guarded([&] { beast::get_lowest_layer(conn.stream).close(); }, [](std::string_view) {});
      if (ended || !serving->load() || server.closed()) return;
      server.remove(id);
      TlsStream::lost(peer.get(), error_code(net::error::no_memory).message());
    }
  };

  net::awaitable<void> served(std::shared_ptr<Conn> c, std::uint64_t id) {
    Dropped dropped{*this, id, c->stream.peer(), *c};
    try {
      co_await session(c);
    } catch (...) {
      dropped.ended = true;  // the spawn's completion has the fault
      throw;
    }
    dropped.ended = true;
  }

  net::awaitable<void> session(std::shared_ptr<Conn> c) {
    auto& lowest = beast::get_lowest_layer(c->stream);
    lowest.expires_after(requestHeadTimeout);
    auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::server, tok);
    if (hec) {
      if (!closed_.load()) log::printf("http: TLS handshake error from {}: {}", c->peer(), hec.message());
      lowest.close();
      co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      // What the answer needs of its request. The head and its parsed fields go before
      // anything is written: a connection holds what it must send, not what it was asked.
      error_code rec;
      Route r;
      bool head = false, get = false, close = false;
      {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(1 << 20);
        lowest.expires_after(requestHeadTimeout);
        auto [e, n] = co_await http::async_read_header(c->stream, buf, parser, tok);
        (void)n;
        rec = e;
        if (!rec) {
          const auto& req = parser.get();
          head = req.method() == http::verb::head;
          get = req.method() == http::verb::get;
          // A request body is not read: the connection closes after the answer instead.
          close = !req.keep_alive() || !parser.is_done();
          r = route(std::string_view(req.target().data(), req.target().size()));
        }
      }
      // Only bytes past the head (a request sent ahead) stay, in room of their size.
      buf.shrink_to_fit();
      if (rec) {
        if (rec == net::error::no_memory) {
          // Our failure, not the peer's: no answer can be made.
          lostMemory(*c, rec);
        } else if (rec == http::error::header_limit) {
          lowest.expires_never();
          const std::string out = serialize(plainError(431, "431 Request Header Fields Too Large"), false, true);
          co_await writeAll(*c, out);
        } else if (rec == http::error::end_of_stream || rec == net::error::eof ||
                   rec == beast::error::timeout || rec == net::error::operation_aborted ||
                   rec == net::ssl::error::stream_truncated || rec == net::error::connection_reset ||
                   rec == net::error::bad_descriptor) {
          // The peer left, was too slow to send a head, or the server is closing.
        } else {
          lowest.expires_never();
          const std::string out = serialize(plainError(400, "400 Bad Request"), false, true);
          co_await writeAll(*c, out);
        }
        lowest.close();
        co_return;
      }
      lowest.expires_never();
      Answer a;
      switch (r.kind) {
        case Route::Health:
          a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
          a.body = "OK";
          break;
        case Route::Redirect:
          a.status = 307;
          a.headers = {{"Location", r.location}};
          if (get || head) {
            a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
            a.body = "<a href=\"" + htmlEscape(r.location) + "\">Temporary Redirect</a>.\n\n";
          }
          break;
        case Route::NotFound:
          a = plainError(404, "404 page not found");
          break;
        case Route::BadRequest:
          a = plainError(400, "400 Bad Request");
          break;
        case Route::Stream:
          if (r.key.empty()) {
            a = plainError(400, "Missing camera ID");
          } else if (!node_.cameraUsers.contains(r.key)) {
            a = plainError(404, "Unknown camera");
          } else {
            // The stream ends the connection: nothing more is read into buf.
            buf = beast::flat_buffer();
            co_await stream(c, std::move(r.key), head);
            co_return;
          }
          break;
      }
      const bool closeAfter = close || r.kind == Route::BadRequest;
      const std::string out = serialize(a, head, closeAfter);
      // Only the answer's bytes wait for the peer.
      a = {};
      r = {};
      auto [wec, wn] = co_await net::async_write(c->stream, net::buffer(out), tok);
      (void)wn;
      lostMemory(*c, wec);
      if (wec || closeAfter) {
        if (!wec) {
          lowest.expires_after(std::chrono::seconds(2));
          co_await c->stream.async_shutdown(tok);
        }
        lowest.close();
        co_return;
      }
    }
  }

  // True once f's picture is made; false when this tick cannot wait for it. The first stream
  // to ask has it made on a worker, never on the loop; the others of that frame wait for the
  // same outcome.
  net::awaitable<bool> pictureMade(const CachedFramePtr& f) {
    if (f->picture.outcome()) co_return true;
    // Woken by a cancel of a wait for ever: unlike a post of the handler, a cancel takes no
    // memory on the thread that makes the picture, so the wake-up cannot fail there.
    auto wake = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                    net::steady_timer::time_point::max());
    // The initiation captures references only; f, the caller's, owns the frame for the whole
    // wait. g++ 12 destroys a lambda passed as a temporary inside co_await once more than it
    // was built: an owner captured here (of the frame or of the timer) would be released once
    // too often, freeing a cached frame in use.
    co_await net::async_initiate<decltype(tok), void(error_code)>(
        [this, &f, &wake](auto handler) {
          wake->async_wait(std::move(handler));
          try {
            whenPictureMade(f, workers_, [wake] { wake->cancel(); });
          } catch (const std::exception&) {
            wake->cancel();  // no memory to note the wait: this tick goes without
          }
        },
        tok);
    co_return f->picture.outcome() != nullptr;
  }

  struct Watch {
    explicit Watch(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    bool gone = false;
  };

  // Ends when the client leaves or the connection is closed: the stream's clientGone.
  static net::awaitable<void> watchGone(std::shared_ptr<Conn> c, std::shared_ptr<Watch> w) {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await c->stream.async_read_some(net::buffer(sink), tok);
      (void)n;
      if (ec) break;
    }
    w->gone = true;
    w->timer.cancel();
  }

  net::awaitable<void> stream(std::shared_ptr<Conn> c, std::string key, bool head) {
    auto ex = co_await net::this_coro::executor;
    auto w = std::make_shared<Watch>(ex);
    net::co_spawn(ex, watchGone(c, w), net::detached);
    log::printf("Client connected to stream: {} from {}", escapeControls(key), c->peer());
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(streamTick);
    auto next = std::chrono::steady_clock::now() + period;
    bool headSent = false;
    for (;;) {
      w->timer.expires_at(next);
      co_await w->timer.async_wait(tok);
      if (w->gone) break;
      const auto now = std::chrono::steady_clock::now();
      // A late tick is taken at once; the ticks missed meanwhile are dropped.
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
      Bytes jpeg = node_.offlineJPEG;
      Bytes part = offlinePart_;
      {
        // The frame is let go at the end of this block, before any write: a viewer that stops
        // reading holds only what it must still be sent.
        CachedFramePtr f = freshFrame(node_, key, now);
        if (f) {
          if (!co_await pictureMade(f)) continue;
          const FramePicture::Outcome* o = shownOutcome(key, *f);
          if (o) {
            jpeg = o->jpeg;
            part = o->part;
          }
        }
      }
      if (jpeg.empty()) continue;
      if (!headSent) {
        auto [ec, n] = co_await c->stream.send(net::buffer(streamResponseHead.data(), streamResponseHead.size()));
        (void)n;
        if (ec) {
          lostMemory(*c, ec);
          break;
        }
        headSent = true;
      }
      if (head) continue;
      // The part in one piece: encrypted at once and handed to the kernel in one write. What
      // the kernel does not take waits sealed in the connection; the part itself goes now.
      error_code ec = c->stream.seal(net::buffer(part.data(), part.size()));
      jpeg = {};
      part = {};
      if (const error_code out = co_await c->stream.drained(); !ec) ec = out;
      if (ec) {
        lostMemory(*c, ec);
        break;
      }
    }
    log::printf("Client disconnected from stream: {}", escapeControls(key));
    beast::get_lowest_layer(c->stream).close();
  }

  const Node& node_;
  net::io_context& ioc_;
  net::thread_pool& workers_;
  ssl::context& ctx_;
  tcp::acceptor acceptor_;
  const Bytes offlinePart_;
  // Each connection runs on one of these, made once: Asio's making of a strand cannot fail
  // safely (out of memory, it destroys a half-made strand and crashes). Connections that share
  // a strand only take turns for their short steps.
  static constexpr unsigned strandsPerThread = 16;
  std::vector<net::strand<net::io_context::executor_type>> strands_;
  std::size_t nextStrand_ = 0;
  std::atomic<bool> closed_{false};
  // False once this server is gone: the loop's end may drop coroutines after it.
  const std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(true);
  std::function<void(std::exception_ptr)> acceptEnded_;
  std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns_;
  std::uint64_t nextId_ = 0;
};

}  // namespace

Result<> serveHTTPS(std::stop_token st, const Node& node, const HTTPSOptions& opts) {
  try {
    std::optional<EventLoop> own;
    EventLoop& loop = opts.loop ? *opts.loop : own.emplace();
    net::io_context& ioc = loop.io();
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    Server server(node, ioc, loop.workers(), ctx);
    if (auto r = openAcceptor(server.acceptor(), opts.addr); !r) return r;
    if (auto r = loadKeyPair(ctx, opts.certFile, opts.keyFile); !r) return r;
    error_code ec;
    const int port = server.acceptor().local_endpoint(ec).port();
    // The accept loop ends only once the server is closed; any other end stops serving and
    // is returned, never a silent stop with the listener left open.
    std::optional<std::string> acceptEnded;
    const auto stopLoop = [&] {
      if (opts.loop)
        opts.loop->stop();
      else
        ioc.stop();
    };
    server.startAccepting([&](std::exception_ptr e) {
      if (!e && server.closed()) return;
      try {
        acceptEnded = e ? describeFault(e) : std::string("ended");
      } catch (...) {
      }
      stopLoop();
    });
    std::stop_callback closeServerOnShutdown(st, [&server] { server.close(); });
    if (opts.onServing) opts.onServing(port);
    if (opts.loop)
      opts.loop->run(loopThreads());
    else
      runOn(ioc, loopThreads());
    if (acceptEnded || !server.closed())
      return fail(errorf("https: accept loop {}", acceptEnded.value_or("ended")));
    return {};
  } catch (const std::exception& e) {
    return fail(errorf("https: {}", e.what()));
  }
}

void httpsMJPEGServer(std::stop_token st, const Node& node, const std::string& addr,
                      const std::string& certFile, const std::string& keyFile, EventLoop& loop) noexcept {
  // A line that cannot be written is lost, not the server.
  guarded([&] { log::printf("HTTPS MJPEG server starting on {}", addr); }, [](std::string_view) {});
  try {
    auto r = serveHTTPS(std::move(st), node, HTTPSOptions{addr, certFile, keyFile, {}, &loop});
    if (!r) log::fatal("HTTPS server error: {}", r.error());
  } catch (const std::exception& e) {
    log::fatal("HTTPS server error: https: {}", e.what());
  }
}

}  // namespace ulmar::pellam
