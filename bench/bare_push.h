/*
 * Runs a TLS push server inside the benchmark process so its threads' CPU time can be measured.
 * The constructor binds one loopback listener per thread on a shared port and starts the loops. It
 * returns only once every loop has published its kernel thread id, which cpuSeconds sums through
 * threadSeconds. Each loop owns its epoll set and connections: readable drives the handshake until
 * a blank line ends the request, then run's timer pass calls push every period. TLS output goes
 * into the out memory BIO and flush moves it to the socket; what the socket refuses waits in
 * pending until EPOLLOUT lets sendPending drain it.
 */
#pragma once
// The reference for the live view's viewer cost: a bare TLS server written only for the
// measurement. It sends a fixed response head and part to every viewer every 100 ms, on 8
// epoll threads with one SO_REUSEPORT listener each; a part is encrypted by one SSL_write
// into a memory BIO and handed to the kernel by one send().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ulmar::bench {

// CPU seconds that thread tid of this process has run, from the scheduler's count.
inline double threadSeconds(pid_t tid) {
  // The first field of schedstat is the nanoseconds the thread has spent on a CPU; if the file
  // cannot be read, ns stays 0 and the result is 0.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  f >> ns;
  return ns / 1e9;
}

class BarePush {
 public:
  // The number of listeners, loops and recorded thread ids alike.
  static constexpr int threads = 8;

  BarePush(const std::string& certFile, const std::string& keyFile, std::string head, std::string part)
      : head_(std::move(head)), part_(std::move(part)), tids_(threads) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Only TLS 1.3 with the single AES-256-GCM suite is offered, so every connection runs the same
    // cipher; a certificate or key that does not load aborts the process.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_256_GCM_SHA384");
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    for (int i = 0; i < threads; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // On the first pass port_ is 0, so the kernel picks a free port; getsockname records it, and
      // the later passes bind that same port, which SO_REUSEPORT allows, letting the kernel spread
      // connections over all eight listeners.
      sa.sin_port = htons(static_cast<std::uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) std::abort();
      if (port_ == 0) {
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
      }
      listeners_.push_back(fd);
    }
    // The spin waits until every loop has stored its tid, so cpuSeconds never reads a thread id of
    // 0.
    for (int i = 0; i < threads; ++i) loops_.emplace_back([this, i] { run(i); });
    for (auto& t : tids_)
      while (t.load() == 0) std::this_thread::yield();
  }
  ~BarePush() {
    // The loops see done_ within one epoll wait of at most 100 ms. Listeners are closed only after
    // every loop has joined, and ctx_ is freed after each loop's connections, whose SSL objects
    // came from it, are gone.
    done_.store(true);
    for (auto& t : loops_) t.join();
    for (int fd : listeners_) ::close(fd);
    SSL_CTX_free(ctx_);
  }
  BarePush(const BarePush&) = delete;
  BarePush& operator=(const BarePush&) = delete;

  int port() const { return port_; }
  // CPU seconds of the server's threads so far.
  double cpuSeconds() const {
    double s = 0;
    for (const auto& t : tids_) s += threadSeconds(t.load());
    return s;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // One viewer connection. SSL_free also frees both memory BIOs, so the destructor releases
  // everything the connection holds.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl
    // Set once the request head has ended; from then on pushes run and any further request bytes
    // are discarded.
    bool streaming = false;
    bool headSent = false;
    std::string request;
    std::string pending;  // what one send() left over
    // When the next part is due; moved forward one period per push.
    Clock::time_point due;
    ~Conn() {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
  };

  // Sends what the memory BIO holds; what the socket does not take waits for EPOLLOUT.
  static bool flush(Conn& c, int ep) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(c.out, &p);
    // Nothing encrypted is waiting, which is not a failure.
    if (n <= 0) return true;
    // While earlier bytes are still queued, new records go behind them rather than to the socket,
    // so TLS records reach the peer in order.
    if (!c.pending.empty()) {
      c.pending.append(p, static_cast<std::size_t>(n));
      (void)BIO_reset(c.out);
      return true;
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, so the caller gets
    // false and drops the connection.
    const ssize_t sent = ::send(c.fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) return false;
    const std::size_t k = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    // Example: the BIO holds 20000 bytes and the socket takes 12000, so 8000 go to pending and
    // EPOLLOUT is added so the loop learns when to send them.
    if (k < static_cast<std::size_t>(n)) {
      c.pending.assign(p + k, static_cast<std::size_t>(n) - k);
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT;
      e.data.fd = c.fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    }
    (void)BIO_reset(c.out);
    return true;
  }

  // Sends pending until it is empty or the socket returns EAGAIN. Once empty, EPOLLOUT is removed,
  // because level-triggered epoll would otherwise wake the loop on every writable socket.
  static bool sendPending(Conn& c, int ep) {
    while (!c.pending.empty()) {
      const ssize_t sent = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN;
      c.pending.erase(0, static_cast<std::size_t>(sent));
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = c.fd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    return true;
  }

  // Feeds what the socket has to TLS: the handshake, then the request head; false: closed.
  bool readable(Conn& c, int ep) {
    char buf[16384];
    for (;;) {
      // All raw bytes are moved into the in BIO until EAGAIN before TLS processes any of them; end
      // of stream or any other error closes the connection.
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN) break;
        return false;
      }
      BIO_write(c.in, buf, static_cast<int>(n));
    }
    if (!SSL_is_init_finished(c.ssl)) {
      // The handshake's replies sit in the out BIO and are flushed even when it is not done yet.
      // SSL_ERROR_WANT_READ means more bytes are needed and keeps the connection; any other error
      // closes it.
      const int r = SSL_do_handshake(c.ssl);
      if (!flush(c, ep)) return false;
      if (r != 1) return SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ;
    }
    for (;;) {
      // SSL_read can leave records to send in the out BIO, so it is flushed before WANT_READ
      // decides whether the connection lives.
      const int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n <= 0) {
        if (!flush(c, ep)) return false;
        return SSL_get_error(c.ssl, n) == SSL_ERROR_WANT_READ;
      }
      if (c.streaming) continue;
      c.request.append(buf, static_cast<std::size_t>(n));
      // A blank line ends the request head; the first push follows one period later.
      if (c.request.find("\r\n\r\n") != std::string::npos) {
        c.streaming = true;
        c.due = Clock::now() + std::chrono::milliseconds(100);
      }
    }
  }

  bool push(Conn& c, int ep) {
    if (!c.pending.empty()) return true;  // still sending the last one: this tick is dropped
    if (!c.headSent) {
      // The response head goes out once, ahead of the first part, in the same flush.
      SSL_write(c.ssl, head_.data(), static_cast<int>(head_.size()));
      c.headSent = true;
    }
    if (SSL_write(c.ssl, part_.data(), static_cast<int>(part_.size())) <= 0) return false;
    return flush(c, ep);
  }

  void run(int index) {
    // Published before anything else so the constructor can return.
    tids_[static_cast<std::size_t>(index)].store(static_cast<pid_t>(::syscall(SYS_gettid)));
    const int lfd = listeners_[static_cast<std::size_t>(index)];
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &le);
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    const auto period = std::chrono::milliseconds(100);
    epoll_event events[128];
    while (!done_.load()) {
      auto now = Clock::now();
      auto next = now + period;
      // Pushes that are due run before the wait; a connection whose push or flush fails is dropped
      // here.
      for (auto it = conns.begin(); it != conns.end();) {
        Conn& c = *it->second;
        if (c.streaming && c.due <= now) {
          // Example: with due at 1000 ms and now at 1030 ms, due becomes 1100 and the cadence
          // holds. If now is 1250 ms, 1100 is already past, so due resets to 1350 and missed ticks
          // are not made up.
          c.due += period;
          if (c.due <= now) c.due = now + period;
          if (!push(c, ep)) {
            it = conns.erase(it);
            continue;
          }
        }
        if (c.streaming && c.due < next) next = c.due;
        ++it;
      }
      // Rounding up keeps the wait from ending before the earliest due time; the clamp keeps it
      // between 0 and 100 ms.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      const int n = ::epoll_wait(ep, events, 128, static_cast<int>(std::clamp<long>(wait, 0, 100)));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == lfd) {
          for (;;) {
            // Accepts until the queue is empty, since the level-triggered listener would wake
            // again for each connection left.
            const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (cfd < 0) break;
            const int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = cfd;
            c->ssl = SSL_new(ctx_);
            c->in = BIO_new(BIO_s_mem());
            c->out = BIO_new(BIO_s_mem());
            // The SSL object takes ownership of both memory BIOs here.
            SSL_set_bio(c->ssl, c->in, c->out);
            SSL_set_accept_state(c->ssl);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = cfd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &e);
            conns.emplace(cfd, std::move(c));
          }
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        bool ok = true;
        // Pending bytes are drained before readable can flush more behind them; HUP and ERR go to
        // readable, whose read then ends or fails the connection.
        if (events[i].events & EPOLLOUT) ok = sendPending(*it->second, ep);
        if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ok = readable(*it->second, ep);
        if (!ok) conns.erase(it);
      }
    }
    // Connections are freed before their epoll set is closed, and before the destructor frees
    // ctx_.
    conns.clear();
    ::close(ep);
  }

  std::string head_, part_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  std::vector<int> listeners_;
  // Written once by each loop and read by the constructor and by cpuSeconds from other threads.
  std::vector<std::atomic<pid_t>> tids_;
  std::vector<std::thread> loops_;
  std::atomic<bool> done_{false};
};

}  // namespace ulmar::bench
