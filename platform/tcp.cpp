/*
 * Wraps POSIX sockets in calls that look blocking but run on non-blocking sockets. Read, write and
 * connect retry their system call and poll with a time-out computed from an absolute deadline,
 * which is held as steady_clock nanoseconds with INT64_MAX meaning none. Closing is split from
 * releasing. close marks the object closed and shuts the socket down so that pollers wake, while
 * an in-flight count under the mutex puts off ::close until the last operation leaves, so no
 * running call is left holding a descriptor number that was already closed. The listener does the
 * same and adds an eventfd that close writes to. dialTcp resolves through resolve, which can give
 * up on a lookup thread at the deadline, and then tries each address in turn.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace ulmar {

namespace {

using std::chrono::steady_clock;

// kNoDeadline maps to INT64_MAX, the value pollMillis and passed test for. Every other time
// becomes nanoseconds since the clock's epoch, which SteadyTime(nanoseconds(ticks)) turns back
// into a time point.
std::int64_t toTicks(SteadyTime t) {
  if (t == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives "ip:port", with an IPv6 host in brackets and "%zone" when a scope id is set (the interface
// name if known, else the number). Families other than IPv4 and IPv6 give an empty string.
std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const unsigned port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr) + 12, buf, sizeof buf);
      return fmt::format("{}:{}", buf, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(in6->sin6_scope_id, ifname))
        host += fmt::format("%{}", ifname);
      else
        host += fmt::format("%{}", in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, port);
  }
  return {};
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Turns a deadline into a poll time-out: -1 for none, 0 once it has passed, and otherwise the
// milliseconds left rounded up, e.g. 1.5 ms left gives (1500000 + 999999) / 1000000 = 2. The
// result is capped at INT_MAX.
int pollMillis(std::int64_t deadlineTicks) {
  if (deadlineTicks == INT64_MAX) return -1;
  const std::int64_t now = toTicks(steady_clock::now());
  if (deadlineTicks <= now) return 0;
  const std::int64_t ms = (deadlineTicks - now + 999999) / 1000000;  // round up: never wake early
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// INT64_MAX never passes. Any other deadline counts as passed once now reaches it, equality
// included.
bool passed(std::int64_t deadlineTicks) {
  return deadlineTicks != INT64_MAX && toTicks(steady_clock::now()) >= deadlineTicks;
}

// getaddrinfo cannot be cancelled, so a name lookup runs on a thread of its own that the
// caller stops waiting for at its deadline; the thread frees what it found if nobody took it.
struct Lookup {
  // mu guards every field below. The lookup thread stores rc and res before it sets done, and the
  // waiter sets abandoned when it gives up.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

// First tries host and port as numeric literals, which needs no name lookup; only names go to a
// lookup thread. On success the caller owns the list and must free it with freeaddrinfo. An empty
// host passes a null node.
Result<addrinfo*> resolve(const std::string& host, const std::string& port, std::int64_t deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  int rc = getaddrinfo(node, port.c_str(), &hints, &res);
  if (rc == 0) return res;

  // The state is shared so the detached thread can still reach it after resolve has returned at
  // the deadline. The lambda copies host, port and hints for the same reason.
  auto st = std::make_shared<Lookup>();
  hints.ai_flags = 0;
  const auto lookup = [st, host, port, hints] {
    addrinfo* r = nullptr;
    const int code = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &r);
    std::lock_guard lk(st->mu);
    if (st->abandoned) {
      if (code == 0) freeaddrinfo(r);
      return;
    }
    st->rc = code;
    st->res = r;
    st->done = true;
    st->cv.notify_all();
  };
  try {
    std::thread(lookup).detach();
  } catch (const std::system_error&) {
    // No thread to spare: look the name up here instead, beyond the deadline if it must.
    lookup();
  }

  // With no deadline this waits for done without limit. Otherwise wait_until turns the ticks back
  // into a time point and yields false if done is still unset at that point.
  std::unique_lock lk(st->mu);
  const bool finished = deadline == INT64_MAX
                            ? (st->cv.wait(lk, [&] { return st->done; }), true)
                            : st->cv.wait_until(lk, SteadyTime(std::chrono::nanoseconds(deadline)),
                                                [&] { return st->done; });
  if (!finished) {
    // Set under mu, so the thread, which takes mu only after its lookup, sees it and frees its own
    // result.
    st->abandoned = true;
    return fail(Error::wrapping(fmt::format("dial tcp: lookup {}: i/o timeout", host), ErrDeadlineExceeded));
  }
  if (st->rc != 0) {
    const std::string why = st->rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(st->rc));
    return fail(errorf("dial tcp: lookup {}: {}", host, why));
  }
  return st->res;
}

// If either fcntl fails the socket is left in the mode it had.
void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// The port is everything after the last colon and may be empty. With a leading "[" the "]" must
// sit right before that colon: "[::1]:80" gives "::1" and "80", while "[a]:b:80" fails with too
// many colons. Without brackets the host may hold no colon, so "::1:80" fails the same way.
Result<HostPort> splitHostPort(std::string_view s) {
  auto addrErr = [&](std::string_view why) { return fail(errorf("address {}: {}", s, why)); };
  const auto i = s.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    const auto end = s.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == s.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (s[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  // j and k skip past the one opening and the one closing bracket, so only a further bracket
  // fails, as in "a[b:80". Without brackets both are 0 and any bracket fails.
  if (s.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (s.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(s.substr(i + 1))};
}

// ("::1", "80") gives "[::1]:80"; ("h", "80") gives "h:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- TcpConn ----

struct TcpConn::OpGuard {
  TcpConn& c;
  bool ok = false;
  // Counts one operation in flight. ok stays false when the connection is already closed, and then
  // the destructor does nothing. While any guard is live, close only shuts the socket down, and
  // the last guard to leave after a close releases fd_.
  explicit OpGuard(TcpConn& conn) : c(conn) {
    std::lock_guard lk(c.mu_);
    if (c.closed_) return;
    ++c.inFlight_;
    ok = true;
  }
  ~OpGuard() {
    if (!ok) return;
    std::lock_guard lk(c.mu_);
    if (--c.inFlight_ == 0 && c.closed_ && !c.released_) {
      ::close(c.fd_);
      c.released_ = true;
    }
  }
};

// TCP_NODELAY sends small writes at once instead of holding them for batching. The outcomes of
// setsockopt and of the address lookups are not checked: remote_ and local_ stay empty when
// unknown and never change afterwards.
TcpConn::TcpConn(int fd) : fd_(fd), readDeadline_(INT64_MAX), writeDeadline_(INT64_MAX) {
  setNonBlocking(fd_);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  remote_ = peerText(fd_);
  local_ = localText(fd_);
}

// After close(), releases fd_ unless that already happened; released_ keeps the descriptor from
// being closed twice.
TcpConn::~TcpConn() {
  close();
  std::lock_guard lk(mu_);
  if (!released_) {
    ::close(fd_);
    released_ = true;
  }
}

Error TcpConn::opError(const char* op, const Error& cause) const {
  return wrapf(cause, "{} tcp {}->{}: {}", op, local_, remote_, cause.message());
}

// Polls until the socket is ready, the deadline passes or the connection is closed. Testing passed
// before each poll makes an expired deadline fail even when the socket is ready. closed_ is tested
// after every poll, so the shutdown in close() that wakes poll returns ErrNetClosed instead of a
// retry, and a poll that times out loops back to the deadline test.
Result<> TcpConn::waitReady(short events, SteadyTime deadline, const char* op) {
  const std::int64_t dl = toTicks(deadline);
  for (;;) {
    if (passed(dl)) return fail(opError(op, ErrDeadlineExceeded));
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, pollMillis(dl));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(opError(op, Error(errnoText(errno))));
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(opError(op, ErrNetClosed));
    }
    if (rc > 0) return {};
  }
}

// The deadline is loaded again on each pass, so a setReadDeadline from another thread reaches a
// read that is already waiting once its poll returns. An empty buffer returns 0 without touching
// the socket.
Result<std::size_t> TcpConn::read(std::span<std::uint8_t> buf) {
  OpGuard g(*this);
  if (!g.ok) return fail(opError("read", ErrNetClosed));
  if (buf.empty()) return 0;
  for (;;) {
    const std::int64_t dl = readDeadline_.load();
    if (passed(dl)) return fail(opError("read", ErrDeadlineExceeded));
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv gives 0 both for the peer's end and after our own close() has shut the socket down;
    // closed_ tells the two apart.
    if (n == 0) {
      std::lock_guard lk(mu_);
      if (closed_) return fail(opError("read", ErrNetClosed));
      return fail(ErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto r = waitReady(POLLIN, SteadyTime(std::chrono::nanoseconds(dl)), "read"); !r) return fail(r.error());
      continue;
    }
    return fail(opError("read", Error(errnoText(errno))));
  }
}

Result<> TcpConn::write(std::span<const std::uint8_t> buf) {
  const std::span<const std::uint8_t> one[] = {buf};
  return writeParts(one);
}

// part and offset mark the first unsent byte, and empty parts are skipped. Each sendmsg takes up
// to IOV_MAX parts, and the loop runs until every byte has gone. MSG_NOSIGNAL makes a send to a
// closed peer fail with EPIPE instead of raising SIGPIPE.
Result<> TcpConn::writeParts(std::span<const std::span<const std::uint8_t>> parts) {
  OpGuard g(*this);
  if (!g.ok) return fail(opError("write", ErrNetClosed));
  std::array<iovec, IOV_MAX> iov;
  std::size_t part = 0, offset = 0;  // the next byte to send
  for (;;) {
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == parts.size()) return {};
    const std::int64_t dl = writeDeadline_.load();
    if (passed(dl)) return fail(opError("write", ErrDeadlineExceeded));
    std::size_t k = 0;
    // Only the first entry can start inside a part, because off goes back to 0 after it.
    for (std::size_t i = part, off = offset; i < parts.size() && k < iov.size(); ++i, off = 0) {
      if (parts[i].size() == off) continue;
      iov[k++] = {const_cast<std::uint8_t*>(parts[i].data() + off), parts[i].size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial send may end in the middle of a part: resume there.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        // E.g. parts of 3 and 5 bytes, offset 0, n = 4: taking 3 finishes part 0, then taking 1
        // leaves part 1 at offset 1.
        const std::size_t take = std::min(left, parts[part].size() - offset);
        offset += take;
        left -= take;
        if (offset == parts[part].size()) {
          ++part;
          offset = 0;
        }
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto r = waitReady(POLLOUT, SteadyTime(std::chrono::nanoseconds(dl)), "write"); !r) return fail(r.error());
      continue;
    }
    {
      // After close() the shutdown makes sendmsg fail, so such an error is reported as
      // ErrNetClosed.
      std::lock_guard lk(mu_);
      if (closed_) return fail(opError("write", ErrNetClosed));
    }
    return fail(opError("write", Error(errnoText(errno))));
  }
}

// The lock only serves to refuse the call after close. The atomic store lets a running read see
// the new deadline without taking mu_.
Result<> TcpConn::setReadDeadline(SteadyTime t) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(opError("set", ErrNetClosed));
  readDeadline_.store(toTicks(t));
  return {};
}

Result<> TcpConn::setWriteDeadline(SteadyTime t) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(opError("set", ErrNetClosed));
  writeDeadline_.store(toTicks(t));
  return {};
}

// When the read deadline is refused because of a close, the write deadline is left as it was.
Result<> TcpConn::setDeadline(SteadyTime t) {
  if (auto r = setReadDeadline(t); !r) return r;
  return setWriteDeadline(t);
}

Result<> TcpConn::closeWrite() {
  std::lock_guard lk(mu_);
  if (closed_) return fail(opError("close", ErrNetClosed));
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(opError("close", Error(errnoText(errno))));
  return {};
}

void TcpConn::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // Wakes any thread polling this socket; the descriptor goes once no operation uses it.
  ::shutdown(fd_, SHUT_RDWR);
  // With operations in flight, the last OpGuard to leave closes fd_ instead.
  if (inFlight_ == 0 && !released_) {
    ::close(fd_);
    released_ = true;
  }
}

// ---- TcpListener ----

TcpListener::TcpListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {
  // port_ stays 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  addr_ = localText(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
}

TcpListener::~TcpListener() {
  close();
  std::lock_guard lk(mu_);
  if (!released_) {
    ::close(fd_);
    ::close(wakeFd_);
    released_ = true;
  }
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(wrapf(hp.error(), "listen tcp {}: {}", address, hp.error().message()));

  // Makes one listening socket and closes it again on any failure, saving errno first so the error
  // reported is that of bind or listen. SO_REUSEADDR lets the port be bound again while old
  // connections to it linger, and dual clears IPV6_V6ONLY so the IPv6 socket also accepts IPv4
  // peers.
  auto bindOne = [&](int family, const sockaddr* sa, socklen_t len, bool dual) -> Result<int> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(errorf("listen tcp {}: socket: {}", address, errnoText(errno)));
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual) {
      const int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, sa, len) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(errorf("listen tcp {}: bind: {}", address, errnoText(e)));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(errorf("listen tcp {}: listen: {}", address, errnoText(e)));
    }
    return fd;
  };

  // Starts as a failure so that a path which binds nothing still reports an error.
  Result<int> fd = fail(errorf("listen tcp {}: no address", address));
  if (hp->host.empty()) {
    const char* port = hp->port.c_str();
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // Every address: a dual-stack IPv6 socket, else IPv4 only.
    if (getaddrinfo(nullptr, port, &hints, &res) == 0) {
      fd = bindOne(AF_INET6, res->ai_addr, res->ai_addrlen, true);
      freeaddrinfo(res);
    }
    if (!fd) {
      hints.ai_family = AF_INET;
      res = nullptr;
      const int rc = getaddrinfo(nullptr, port, &hints, &res);
      if (rc != 0) return fail(errorf("listen tcp {}: {}", address, gai_strerror(rc)));
      auto fd4 = bindOne(AF_INET, res->ai_addr, res->ai_addrlen, false);
      freeaddrinfo(res);
      fd = fd4;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
    if (rc != 0) return fail(errorf("listen tcp {}: lookup {}: {}", address, hp->host, gai_strerror(rc)));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      auto one = bindOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
      if (one) {
        fd = one;
        break;
      }
      // A named host binds the first resolved address that works. When none does, the error of the
      // first address is the one kept.
      if (ai == res) fd = one;
    }
    freeaddrinfo(res);
  }
  if (!fd) return fail(fd.error());

  // The eventfd is made last, so its failure only has to close the bound socket.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(*fd);
    return fail(errorf("listen tcp {}: eventfd: {}", address, errnoText(e)));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(*fd, wake));
}

// Counts itself in flight in the same way as TcpConn's OpGuard. Leave's destructor undoes the
// count on every return and releases both descriptors if close() came in meanwhile.
Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(wrapf(ErrNetClosed, "accept tcp {}: {}", addr_, ErrNetClosed.message()));
    ++inFlight_;
  }
  struct Leave {
    TcpListener& l;
    ~Leave() {
      std::lock_guard lk(l.mu_);
      if (--l.inFlight_ == 0 && l.closed_ && !l.released_) {
        ::close(l.fd_);
        ::close(l.wakeFd_);
        l.released_ = true;
      }
    }
  } leave{*this};

  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits without a time-out on the listening socket and on wakeFd_, which close() writes to, so
    // a close from another thread ends the wait.
    const int rc = ::poll(p, 2, -1);
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(wrapf(ErrNetClosed, "accept tcp {}: {}", addr_, ErrNetClosed.message()));
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("accept tcp {}: {}", addr_, errnoText(errno)));
    }
    // Only readiness of the listening socket goes on to accept4. POLLERR and POLLHUP count too, so
    // that accept4 reports the error.
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<TcpConn>(c);
    // These leave the listener usable: no connection waiting after all, a signal, or a peer that
    // gave up before it was accepted, so the loop waits again. Other errors, such as running out
    // of descriptors, go to the caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
      continue;
    return fail(errorf("accept tcp {}: {}", addr_, errnoText(errno)));
  }
}

void TcpListener::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  const std::uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable and every later poll in accept wakes at
  // once too.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  if (inFlight_ == 0 && !released_) {
    ::close(fd_);
    ::close(wakeFd_);
    released_ = true;
  }
}

// ---- dial ----

Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address, std::chrono::nanoseconds timeout) {
  // One deadline covers name resolution and every connect attempt. A timeout of zero or less means
  // none.
  const auto start = steady_clock::now();
  const std::int64_t deadline =
      timeout <= std::chrono::nanoseconds::zero() ? INT64_MAX : toTicks(start + timeout);
  auto hp = splitHostPort(address);
  if (!hp) return fail(wrapf(hp.error(), "dial tcp {}: {}", address, hp.error().message()));

  auto res = resolve(hp->host, hp->port, deadline);
  if (!res) return fail(res.error());
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(*res, freeaddrinfo);

  // Keeps the first failure only, so the error reports the first address that failed.
  std::optional<Error> first;
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const std::string target = sockaddrText(ai->ai_addr);
    auto failWith = [&](Error e) {
      if (!first) first = std::move(e);
    };
    if (passed(deadline)) {
      failWith(Error::wrapping(fmt::format("dial tcp {}: i/o timeout", target), ErrDeadlineExceeded));
      break;
    }
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      failWith(errorf("dial tcp {}: socket: {}", target, errnoText(errno)));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect that is still running, or that a signal interrupted, is waited for
    // until the socket can be written. SO_ERROR then gives the outcome, 0 on success.
    if (err == EINPROGRESS || err == EINTR) {
      err = 0;
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, pollMillis(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) {
          err = errno;
          break;
        }
        if (pr == 0) {
          // A poll time-out that passed() does not yet confirm polls again with the time that is
          // left.
          if (!passed(deadline)) continue;
          err = ETIMEDOUT;
          break;
        }
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
      // A time-out caused by the dial's own deadline ends the whole dial, since later addresses
      // would have no time left. Any other connect error moves on to the next address.
      if (err == ETIMEDOUT && passed(deadline)) {
        ::close(fd);
        failWith(Error::wrapping(fmt::format("dial tcp {}: i/o timeout", target), ErrDeadlineExceeded));
        break;
      }
    }
    if (err != 0) {
      ::close(fd);
      failWith(errorf("dial tcp {}: connect: {}", target, errnoText(err)));
      continue;
    }
    // The new TcpConn owns fd; list still frees the addresses on return.
    return std::make_unique<TcpConn>(fd);
  }
  // first is unset here only when resolution gave no address at all.
  if (!first) first = errorf("dial tcp {}: no address", address);
  return fail(*first);
}

}  // namespace ulmar
