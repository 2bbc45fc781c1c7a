// The viewer streams' own TLS stream, driven on one thread against a real OpenSSL client over
// loopback: its deadlines, its refusal of renegotiation, and memory that runs out in the
// middle of a handshake or a send.
#include "tests/support/failing_alloc.h"

#include <netinet/in.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "pellam/tls.h"
#include "tests/pellam/harness.h"
#include "tests/support/tls_viewer.h"

using namespace ulmar::pellam;
using namespace pellamtest;
namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

const std::string noMemory = error_code(net::error::no_memory).message();

// A listener on loopback and the server's TLS context with a fresh certificate.
class Loopback {
 public:
  Loopback() : dir_(makeTempDir()), ctx_(net::ssl::context::tls_server), acceptor_(io_) {
    ok_ = makeCertificate(dir_);
    if (!ok_) return;
    ctx_.use_certificate_chain_file(dir_ + "/cert.pem");
    ctx_.use_private_key_file(dir_ + "/key.pem", net::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  ~Loopback() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  net::io_context& io() { return io_; }
  net::ssl::context& ctx() { return ctx_; }
  int port() const { return acceptor_.local_endpoint().port(); }
  // The server's end of the next connection.
  tcp::socket accept() { return acceptor_.accept(io_); }

 private:
  std::string dir_;
  bool ok_ = false;
  net::io_context io_;
  net::ssl::context ctx_;
  tcp::acceptor acceptor_;
};

// A blocking OpenSSL client on its own thread; every wait of it ends within 20 s.
class Client {
 public:
  Client(int port, int rcvbuf = 0, long maxVersion = 0)
      : ctx_(0, static_cast<int>(maxVersion)), viewer_(ctx_.get(), port, {.receiveBuffer = rcvbuf}) {}
  ~Client() { join(); }

  SSL* ssl() { return viewer_.ssl(); }
  // Runs f on the client's thread.
  template <typename F>
  void start(F f) {
    thread_ = std::thread([this, f] {
      if (viewer_.connected()) f(*this);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Ends the client's waits at once.
  void cut() { viewer_.cut(); }

  bool handshake() { return viewer_.handshake(); }
  // Reads until want bytes came or the stream ended.
  std::string read(std::size_t want) { return viewer_.read(want); }

 private:
  ulmar::testing::TlsClientContext ctx_;
  ulmar::testing::TlsViewer viewer_;
  std::thread thread_;
};

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs io until done() or 10 s have passed; whether done() came.
template <typename Done>
bool runUntil(net::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  return done();
}

}  // namespace

TEST(TimedSocket, ADeadlineDueButNotYetHandledLeavesASocketArmedAgainOpen) {
  Loopback lb;
  ASSERT_TRUE(lb.ok());
  struct Case {
    const char* what;
    bool rearm;  // a later deadline; else none at all
  };
  for (const Case c : {Case{"armed again", true}, Case{"disarmed", false}}) {
    SCOPED_TRACE(c.what);
    tcp::socket peer(lb.io());
    peer.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(lb.port())));
    TimedSocket s(lb.accept());
    s.expires_after(1ms);
    // The deadline falls due before the loop runs; a job queued ahead of its handler moves it.
    std::this_thread::sleep_for(20ms);
    bool moved = false;
    net::post(lb.io(), [&] {
      if (c.rearm)
        s.expires_after(1h);
      else
        s.expires_never();
      moved = true;
    });
    lb.io().restart();
    lb.io().run_for(200ms);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(s.socket().is_open()) << "a deadline that was moved closed the socket";
    EXPECT_EQ(s.mapped(net::error::operation_aborted), net::error::operation_aborted);
    s.expires_never();
  }
}

TEST(TlsStream, ARenegotiationIsRefused) {
  Loopback lb;
  ASSERT_TRUE(lb.ok());
  Client client(lb.port(), 0, TLS1_2_VERSION);
  std::atomic<int> renegotiated{-1};
  client.start([&](Client& c) {
    if (!c.handshake()) return;
    const std::string req = "ping";
    SSL_write(c.ssl(), req.data(), static_cast<int>(req.size()));
    SSL_renegotiate(c.ssl());
    // The client's new handshake ends once the server's answer to it has come.
    const int r = SSL_do_handshake(c.ssl());
    char buf[64];
    const int n = r == 1 ? SSL_read(c.ssl(), buf, sizeof buf) : 0;
    renegotiated = r == 1 && n > 0 && SSL_renegotiate_pending(c.ssl()) == 0 ? 1 : 0;
  });
  TlsStream s(lb.accept(), lb.ctx());
  std::optional<error_code> shaken;
  s.async_handshake(net::ssl::stream_base::server, [&](error_code ec) { shaken = ec; });
  ASSERT_TRUE(runUntil(lb.io(), [&] { return shaken.has_value(); }));
  ASSERT_FALSE(*shaken) << shaken->message();
  // The server reads on: the request, then whatever the client's new hello brings.
  std::array<char, 256> buf;
  std::optional<error_code> readEnd;
  std::function<void(error_code, std::size_t)> onRead = [&](error_code ec, std::size_t) {
    if (ec) {
      readEnd = ec;
      return;
    }
    s.async_read_some(net::buffer(buf), onRead);
  };
  s.async_read_some(net::buffer(buf), onRead);
  runUntil(lb.io(), [&] { return renegotiated.load() >= 0 || readEnd.has_value(); });
  client.cut();
  client.join();
  EXPECT_EQ(renegotiated.load(), 0) << "the client's renegotiation completed";
  s.next_layer().close();
  runUntil(lb.io(), [&] { return readEnd.has_value(); });
}

// Memory runs out at each allocation in turn while the server shakes hands and sends a part
// larger than the client's receive buffer: the failure costs that operation, which ends at
// once with the error of no memory, never a wait for input that is not coming nor a success
// with bytes missing. A connection served after it on the same thread gets its own bytes.
TEST(TlsStream, MemoryThatRunsOutCostsTheOperationThatNeededIt) {
  Loopback lb;
  ASSERT_TRUE(lb.ok());
  const std::string part = noise(600 * 1024, 3);
  const std::string other = noise(300 * 1024, 4);
  int hits = 0;
  for (long skip = 0; skip < 60; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip));
    Client client(lb.port(), 4096);
    std::atomic<bool> clientDone{false};
    std::string got;
    client.start([&](Client& c) {
      if (c.handshake()) {
        // Slow at first, so that the part must wait for the socket.
        std::this_thread::sleep_for(50ms);
        got = c.read(part.size());
      }
      clientDone = true;
    });
    auto s = std::make_unique<TlsStream>(lb.accept(), lb.ctx());
    std::optional<error_code> shaken, sent;
    bool threw = false;
    failing_alloc::arm(skip, 1);
    try {
      s->async_handshake(net::ssl::stream_base::server, [&](error_code ec) {
        shaken = ec;
        if (ec) return;
        try {
          net::co_spawn(
              lb.io(),
              [&]() -> net::awaitable<void> {
                auto [ec2, n] = co_await s->send(net::buffer(part));
                (void)n;
                sent = ec2;
              },
              [&](std::exception_ptr e) {
                if (e) threw = true;
              });
        } catch (const std::bad_alloc&) {
          threw = true;  // the test's own coroutine could not start
        }
      });
    } catch (const std::bad_alloc&) {
      threw = true;  // the operation could not even start: the caller knows at once
    }
    bool ended = false;
    try {
      ended = runUntil(lb.io(), [&] { return threw || (shaken && *shaken) || sent.has_value(); });
    } catch (const std::exception& e) {
      failing_alloc::disarm();
      FAIL() << "an exception left the loop: " << e.what();
    }
    const bool hit = failing_alloc::toFail.load() <= 0;
    failing_alloc::disarm();
    hits += hit;
    EXPECT_TRUE(ended) << "the operation neither ended nor failed";
    if (shaken && *shaken) {
      EXPECT_EQ(shaken->message(), noMemory);
    }
    if (sent && *sent) {
      EXPECT_EQ(sent->message(), noMemory);
    }
    if (!hit) {
      EXPECT_FALSE(threw);
      ASSERT_TRUE(sent.has_value());
      EXPECT_FALSE(*sent) << sent->message();
    }
    const bool whole = sent && !*sent;
    if (!whole) client.cut();
    client.join();
    if (whole) {
      EXPECT_TRUE(got == part) << "the part arrived with " << got.size() << " bytes";
    }
    s->next_layer().close();
    lb.io().restart();
    lb.io().poll();
    s.reset();

    // The next connection on this thread.
    Client next(lb.port());
    std::string nextGot;
    next.start([&](Client& c) {
      if (c.handshake()) nextGot = c.read(other.size());
    });
    TlsStream t(lb.accept(), lb.ctx());
    std::optional<error_code> nextSent;
    t.async_handshake(net::ssl::stream_base::server, [&](error_code ec) {
      if (ec) {
        nextSent = ec;
        return;
      }
      net::co_spawn(
          lb.io(),
          [&]() -> net::awaitable<void> {
            auto [ec2, n] = co_await t.send(net::buffer(other));
            (void)n;
            nextSent = ec2;
          },
          net::detached);
    });
    ASSERT_TRUE(runUntil(lb.io(), [&] { return nextSent.has_value(); }));
    EXPECT_FALSE(*nextSent) << nextSent->message();
    next.join();
    EXPECT_TRUE(nextGot == other) << "the next connection got " << nextGot.size() << " bytes, not its own";
    t.next_layer().close();
    lb.io().restart();
    lb.io().poll();
    if (!hit) break;  // past the last allocation of the operations
  }
  EXPECT_GT(hits, 5);
}
