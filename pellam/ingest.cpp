#include "pellam/ingest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encoding/decoder.h"
#include "frame/encrypt.h"
#include "pellam/endpoint.h"
#include "pellam/off_loop.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/memory_account.h"
#include "platform/quote.h"

namespace ulmar::pellam {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
constexpr auto tok = net::as_tuple(net::use_awaitable);

constexpr std::size_t shortestSealedFrame = saltSize + nonceSize + 1;
// Room made for each read; messages up to this size are gathered in the read buffer.
constexpr std::size_t readRoom = 16 * 1024;
// Messages and frames beyond this are decoded and copied by a worker, off the loop.
constexpr std::size_t offLoopBytes = 256 * 1024;
// Connections that share a strand only take turns for their short steps.
constexpr unsigned strandsPerThread = 16;

// What a record of a message of n bytes costs the node until it is cached or dropped: the
// message, grown by doubling to its size (1.5 n while the last step copies), and the copy or
// plaintext of its first frame made beside it for the cache (at most n). Measured: the first
// 1920x1080 record (6.2 MB) raised an idle node's peak by 19 MiB, 6 of them the cached frame
// that stays, and a second of another camera by 6 MiB, its own cached frame. Messages that fit
// the read buffer are the connection's own and not counted.
std::uint64_t recordCost(std::uint64_t n) { return 2 * n; }

// One whole message, and what was taken from the account for it.
struct Message {
  Bytes bytes;
  MemoryHold held;
};

void logDecodeError(const Error& e) { log::printf("TCP decode error: {}", escapeControls(e.message())); }

// Cuts a connection's bytes into whole messages as they arrive. Small messages are gathered
// in one read buffer; a large one is read into a buffer of its own, grown as its bytes come,
// so that its body is never copied again.
class Framer {
 public:
  // Room for the next read, one byte at least.
  Result<std::span<std::uint8_t>> space() {
    if (large_) return large_->room();
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < readRoom / 2) buf_.resize(end_ + readRoom);
    return std::span(buf_.data() + end_, buf_.size() - end_);
  }

  // n bytes were read into space().
  void commit(std::size_t n) {
    if (large_)
      large_->commit(n);
    else
      end_ += n;
  }

  // The next whole message without its byte count, or nothing until more bytes arrive or, for
  // a large message, until admitted() (see toAdmit()). A large message that dec has no room for
  // is refused on its first bytes.
  Result<std::optional<Message>> next(const RecordDecoder& dec) {
    if (large_) {
      if (!admitted_) {
        auto r = dec.admit(large_->size(), large_->received());
        if (!r) return fail(r.error());
        admitted_ = *r;
      }
      if (!large_->complete()) return std::nullopt;
      Message m{large_->take(), std::move(held_)};
      large_.reset();
      admitted_ = false;
      return m;
    }
    const std::span<const std::uint8_t> held(buf_.data() + pos_, end_ - pos_);
    auto head = encoding::messageHead(held);
    if (!head) return fail(head.error());
    if (!*head) return std::nullopt;
    const std::size_t at = (*head)->countBytes;
    const std::uint64_t size = (*head)->size;
    const std::size_t have = held.size() - at;
    if (size <= have) {
      Message m{Bytes::copyOf(held.data() + at, static_cast<std::size_t>(size)), {}};
      pos_ += at + static_cast<std::size_t>(size);
      return m;
    }
    if (size <= readRoom) return std::nullopt;
    // No more of it is read until its bytes are taken from the account.
    if (held_.bytes() == 0 && !unheld_) {
      toAdmit_ = recordCost(size);
      return std::nullopt;
    }
    toAdmit_ = 0;
    unheld_ = false;
    // Every byte held belongs to this message: they start its own buffer.
    large_.emplace(size);
    auto room = large_->room(have);
    if (!room) return fail(room.error());
    std::memcpy(room->data(), held.data() + at, have);
    large_->commit(have);
    pos_ = end_;
    release();
    return next(dec);
  }

  // Bytes of a message that has not all arrived are held.
  bool partial() const { return large_.has_value() || end_ > pos_; }

  // The cost of the large message whose head is read, while its bytes are not yet taken.
  std::uint64_t toAdmit() const { return toAdmit_; }
  // Its bytes are taken (a hold of none where nothing is counted).
  void admitted(MemoryHold held) {
    held_ = std::move(held);
    unheld_ = held_.bytes() == 0;
  }

  // Gives the read buffer back while no bytes are held: an idle connection holds none.
  void release() {
    if (end_ > pos_) return;
    std::vector<std::uint8_t>().swap(buf_);
    pos_ = end_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;  // first byte not yet framed
  std::size_t end_ = 0;  // end of the bytes read
  std::optional<encoding::GrowingMessage> large_;
  bool admitted_ = false;
  std::uint64_t toAdmit_ = 0;
  MemoryHold held_;
  bool unheld_ = false;
};

// A record whose first frame is opened with a derived key.
bool needsKey(const Node& node, const Clip& clip) {
  return !clip.PixelMats.empty() && node.cameraPassphrases.contains(clip.SourceData);
}

// One whole message of a stream: false when the stream ends here (the line is logged).
bool ingestMessage(Node& node, RecordDecoder& dec, Bytes message) {
  auto clip = dec.take(std::move(message));
  if (!clip) {
    logDecodeError(clip.error());
    return false;
  }
  if (*clip) cacheRecord(node, **clip);
  return true;
}

// How the stream ended: at its normal end, quietly; else with the decoder's line.
void endOfStream(RecordDecoder& dec, const Framer& framer) {
  auto end = dec.end(framer.partial());
  if (!end.error().is(ErrEOF)) logDecodeError(end.error());
}


struct Ingest {
  Node& node;
  net::io_context& io;
  net::thread_pool& workers;
  // Never the workers: a derivation there would hold back every viewer's picture.
  net::thread_pool& derivations;
  // Each connection runs on one of these, made once: Asio's making of a strand cannot fail
  // safely (out of memory, it destroys a half-made strand and crashes).
  std::vector<net::strand<net::io_context::executor_type>> strands;
  std::size_t nextStrand = 0;
  // Set once the shutdown has begun: what the loop's end drops then is no fault.
  std::atomic<bool> stopping{false};
  // Set when the accept loop has ended for good before the shutdown: the node ends then, as
  // it does when its HTTPS server stops accepting.
  std::mutex endMu;
  std::condition_variable_any endCv;
  bool acceptEnded = false;
  Admissions admissions{MemoryAccount::process()};
};

net::awaitable<bool> takeMessage(Ingest& in, RecordDecoder& dec, Bytes message) {
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  Result<std::optional<Clip>> clip = std::nullopt;
  if (message.size() > offLoopBytes)
    clip = co_await onPool(in.workers, [&] { return dec.take(std::move(message)); });
  else
    clip = dec.take(std::move(message));
  if (!clip) {
    logDecodeError(clip.error());
    co_return false;
  }
  if (!*clip) co_return true;
  Clip& c = **clip;
  const auto cache = [&] {
    cacheRecord(in.node, c);
    return true;
  };
  if (needsKey(in.node, c))
    co_await onPool(in.derivations, cache);
  else if (!c.PixelMats.empty() && c.PixelMats[0].size() > offLoopBytes)
    co_await onPool(in.workers, cache);
  else
    cacheRecord(in.node, c);
  co_return true;
}

// A connection's bytes for the framing loop: its socket on the event loop.
struct SocketSource {
  tcp::socket& sock;
  Admissions& admissions;

  net::awaitable<std::optional<MemoryHold>> admit(std::uint64_t bytes) { return admissions.take(bytes); }

  net::awaitable<void> idle() {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, tok);
    (void)ec;  // a failure shows again in the read
  }

  net::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> room) {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(room.data(), room.size()), tok);
    if (ec == net::error::eof) co_return fail(ErrEOF);
    if (ec) {
      error_code lec, rec;
      const auto local = sock.local_endpoint(lec);
      const auto remote = sock.remote_endpoint(rec);
      co_return fail(errorf("read tcp {}->{}: {}", lec ? std::string() : endpointText(local),
                            rec ? std::string() : endpointText(remote), systemText(ec)));
    }
    co_return n;
  }
};

// The same steps over a Reader, which blocks in read instead of waiting on the loop.
struct ReaderSource {
  Reader& in;
  net::awaitable<void> idle() { co_return; }
  net::awaitable<std::optional<MemoryHold>> admit(std::uint64_t bytes) {
    co_return MemoryHold::take(MemoryAccount::process(), bytes, MemoryAccount::Kind::Peer);
  }
  net::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> room) { co_return in.read(room); }
};

// Cuts src's bytes into messages and hands each to take (false: the stream ends there, its
// line logged) until the stream ends or fails, which is logged unless it ended cleanly.
template <class Source, class Take>
net::awaitable<void> frameStream(Source& src, Take take) {
  RecordDecoder dec;
  Framer framer;
  for (;;) {
    for (;;) {
      auto msg = framer.next(dec);
      if (!msg) {
        logDecodeError(msg.error());
        co_return;
      }
      if (!*msg) {
        if (framer.toAdmit() == 0) break;
        // Nothing more is read from this stream until its record has room.
        auto held = co_await src.admit(framer.toAdmit());
        if (!held) co_return;  // the node is stopping
        framer.admitted(std::move(*held));
        continue;
      }
      // Held until the record is cached or dropped.
      Message m = std::move(**msg);
      if (!co_await take(dec, std::move(m.bytes))) co_return;
    }
    if (!framer.partial()) {
      // An idle connection waits with no buffer at all.
      framer.release();
      co_await src.idle();
    }
    auto room = framer.space();
    if (!room) {
      logDecodeError(room.error());
      co_return;
    }
    auto n = co_await src.read(*room);
    if (!n) {
      if (n.error().is(ErrEOF))
        endOfStream(dec, framer);
      else
        logDecodeError(n.error());
      co_return;
    }
    framer.commit(*n);
  }
}

net::awaitable<void> readStream(Ingest& in, tcp::socket& sock) {
  SocketSource src{sock, in.admissions};
  co_await frameStream(src, [&in](RecordDecoder& dec, Bytes message) { return takeMessage(in, dec, std::move(message)); });
}

// Asio lets go of a coroutine whose next operation could not start for want of memory,
// without an exception in it: its frames are destroyed. For a connection, that is its end
// with a line, as for a fault at any other step.
struct Dropped {
  explicit Dropped(const Ingest& i) : in(i) {}
  const Ingest& in;
  bool ended = false;
  ~Dropped() {
    if (ended || in.stopping.load()) return;
    guarded([] { log::printf("TCP ingest error: {}", std::bad_alloc().what()); }, [](std::string_view) {});
  }
};

net::awaitable<void> connection(std::shared_ptr<Ingest> in, tcp::socket sock) {
  Dropped dropped(*in);
  try {
    co_await readStream(*in, sock);
  } catch (const std::exception& e) {
    log::printf("TCP ingest error: {}", escapeControls(e.what()));
  }
  dropped.ended = true;
  error_code ec;
  sock.close(ec);
}

// The accept loop on a copy of the listening socket; every member is used on its strand only.
class Acceptor {
 public:
  Acceptor(std::shared_ptr<Ingest> in, std::string addr)
      : in_(std::move(in)), strand_(net::make_strand(in_->io)), acceptor_(strand_), pause_(strand_),
        addr_(std::move(addr)) {}

  Result<> open(int listenFd) { return adoptListener(acceptor_, listenFd, addr_); }

  net::strand<net::io_context::executor_type>& strand() { return strand_; }

  static net::awaitable<void> run(std::shared_ptr<Acceptor> self, bool afterFault = false) {
    Restart restart(self);
    try {
      if (afterFault) {
        self->pause_.expires_after(std::chrono::seconds(1));
        co_await self->pause_.async_wait(tok);
      }
      co_await self->acceptLoop();
    } catch (const std::exception& e) {
      // A fault of the loop's own steps (a line that could not be written, a pause that could
      // not start): it says so if it can, and another loop takes its place.
      guarded([&] { log::printf("TCP ingest error: {}", e.what()); }, [](std::string_view) {});
    } catch (...) {
      guarded([] { log::printf("TCP ingest error: {}", "unknown exception"); }, [](std::string_view) {});
    }
  }

  void close() {
    closed_ = true;
    error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  net::awaitable<void> acceptLoop() {
    AcceptPause pause;
    for (;;) {
      bool failed = false;
      try {
        auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, tok);
        if (closed_) co_return;
        tcp::socket sock(in_->strands[in_->nextStrand++ % in_->strands.size()]);
        if (!ec) {
          const Accepted a = acceptPending(acceptor_, sock);
          if (a.ec == net::error::would_block || a.ec == net::error::try_again) continue;
          if (a.taken) {
            // That connection is lost, as one whose coroutine memory ran out for.
            log::printf("TCP ingest error: {}", std::bad_alloc().what());
            continue;
          }
          ec = a.ec;
        }
        if (ec) {
          log::printf("TCP accept error: {}", errorf("accept tcp {}: {}", addr_, systemText(ec)));
          failed = true;
        } else {
          auto ex = sock.get_executor();
          net::co_spawn(ex, connection(in_, std::move(sock)), net::detached);
        }
      } catch (const std::exception& e) {
        // The connection, if any, is closed with its socket.
        log::printf("TCP ingest error: {}", e.what());
        failed = true;
      }
      if (!failed) {
        pause.reset();
        continue;
      }
      pause_.expires_after(pause.next());
      co_await pause_.async_wait(tok);
      if (closed_) co_return;
    }
  }

  // A loop whose operation could not start for want of memory was let go by Asio: another
  // takes its place, after a pause.
  struct Restart {
    explicit Restart(std::shared_ptr<Acceptor> a) : self(std::move(a)) {}
    std::shared_ptr<Acceptor> self;
    const int unwinding = std::uncaught_exceptions();
    ~Restart() {
      if (std::uncaught_exceptions() > unwinding || self->closed_) return;
      guarded([&] { net::co_spawn(self->strand_, run(self, true), net::detached); },
              [&](std::string_view fault) {
                guarded([&] { log::printf("TCP ingest error: {}", fault); }, [](std::string_view) {});
                Ingest& in = *self->in_;
                {
                  std::lock_guard lock(in.endMu);
                  in.acceptEnded = true;
                }
                in.endCv.notify_all();
              });
    }
  };

  std::shared_ptr<Ingest> in_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::string addr_;
  bool closed_ = false;
};

}  // namespace

Result<> Decrypt(Frame& frame, std::string_view passphrase) {
  const Bytes& b = frame.PixelBytes;
  if (b.empty()) return {};
  if (b.size() < shortestSealedFrame) return fail(ErrEncryptedTooShort);
  const std::span<const std::uint8_t> all(b.data(), b.size());
  auto key = detail::deriveKey(passphrase, all.first(saltSize), pbkdf2Iter);
  if (!key) return fail(key.error());
  auto plain = detail::gcmDecrypt(all.subspan(saltSize), **key);
  if (!plain) return fail(plain.error());
  frame.PixelBytes = std::move(*plain);
  return {};
}

void cacheRecord(Node& node, Clip& clip) {
  if (clip.PixelMats.empty() || clip.Timestamps.empty()) return;
  const std::string& key = clip.SourceData;
  Bytes pixels = clip.PixelMats[0];
  bool own = false;
  if (auto pass = node.cameraPassphrases.find(key); pass != node.cameraPassphrases.end()) {
    Frame f;
    f.PixelBytes = pixels;
    if (auto r = Decrypt(f, pass->second); !r) {
      log::printf("Decrypt error for {}: {}", escapeControls(key), r.error());
      return;
    }
    // The plaintext has a buffer of its own; an empty frame is still the record's slice.
    own = !f.PixelBytes.empty();
    pixels = f.PixelBytes;
  }
  // Only the first frame is kept: out of the record, so that the record goes with its decoding.
  if (!own) pixels = Bytes::copyOf(pixels.data(), pixels.size());
  const std::size_t size = pixels.size();
  const std::uint64_t ts = clip.Timestamps[0];
  node.cache.store(key, std::move(pixels), clip.Width, clip.Height, clip.Channels, ts);
  log::printf("Frame cached: {} (size: {}, ts: {})", escapeControls(key), size, ts);
}

void ingestStream(Node& node, Reader& in) {
  ReaderSource src{in};
  const auto take = [&node](RecordDecoder& dec, Bytes message) -> net::awaitable<bool> {
    co_return ingestMessage(node, dec, std::move(message));
  };
  net::io_context io;
  net::co_spawn(io, frameStream(src, take), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

Result<> serveIngestOn(std::stop_token st, Node& node, TcpListener& listener, EventLoop& loop,
                       const std::function<void()>& accepting) {
  std::shared_ptr<Ingest> in;
  std::shared_ptr<Acceptor> acc;
  // Closes the loop's copy of the listener at the end: woken by a cancel, which takes no
  // memory then.
  std::optional<net::steady_timer> closer;
  std::promise<void> closed;
  std::future<void> closedFuture;
  try {
    in = std::make_shared<Ingest>(node, loop.io(), loop.workers(), loop.derivations());
    for (unsigned i = 0; i < strandsPerThread * loopThreads(); ++i) in->strands.push_back(net::make_strand(loop.io()));
    in->admissions.start();
    acc = std::make_shared<Acceptor>(in, listener.addr());
    if (auto r = acc->open(listener.fd()); !r) return r;
    closedFuture = closed.get_future();
    closer.emplace(acc->strand(), net::steady_timer::time_point::max());
    net::co_spawn(acc->strand(), Acceptor::run(acc), net::detached);
    // The last step that can fail: once it is taken, the end below runs it.
    closer->async_wait([a = acc.get(), &closed](error_code) {
      a->close();
      closed.set_value();
    });
  } catch (const std::exception& e) {
    // The set-up ran out of memory or of threads; the accept loop, if it started, stops with
    // the node.
    if (in) in->stopping.store(true);
    return fail(errorf("{}", e.what()));
  }
  if (accepting) accepting();

  bool ended = false;
  {
    std::unique_lock lock(in->endMu);
    in->endCv.wait(lock, st, [&] { return in->acceptEnded; });
    ended = in->acceptEnded;
  }
  // The port is free once this returns: the loop's copy is closed before the listener.
  in->stopping.store(true);
  cancelWait(*closer);
  closedFuture.wait();
  listener.close();
  if (ended) return fail(errorf("accept loop ended"));
  return {};
}

void tcpIngestServer(std::stop_token st, Node& node, const std::string& addr, EventLoop& loop) noexcept {
  try {
    auto listener = TcpListener::listen(addr);
    if (!listener) log::fatal("TCP listen {}: {}", addr, listener.error());
    // Once the ingest takes connections; a line that cannot be written is lost, not the ingest.
    const auto listening = [&addr] {
      guarded([&] { log::printf("TCP ingest listening on {}", addr); }, [](std::string_view) {});
    };
    if (auto r = serveIngestOn(st, node, **listener, loop, listening); !r) log::fatal("TCP listen {}: {}", addr, r.error());
  } catch (const std::exception& e) {
    log::fatal("TCP listen {}: {}", addr, e.what());
  }
}

}  // namespace ulmar::pellam
