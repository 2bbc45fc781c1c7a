#pragma once
// TCP over POSIX sockets: connections with per-operation deadlines (each read and write
// polls until its deadline), a connect time-out that includes name resolution, and a
// listener whose close wakes a blocked accept from another thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

// A read or write whose deadline passed; the error wraps it.
inline const Error ErrDeadlineExceeded{"i/o timeout"};
// An operation on a connection or listener after its close.
inline const Error ErrNetClosed{"use of closed network connection"};

using SteadyTime = std::chrono::steady_clock::time_point;
// No deadline: an operation may wait for ever.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon. A host holding a colon
// must be bracketed with "]" right before that colon; stray brackets fail.
Result<HostPort> splitHostPort(std::string_view s);
// The inverse: brackets the host when it holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// One TCP connection. Reads and writes may run in two threads at once; close() may be
// called from any thread and wakes both.
class TcpConn final : public Reader, public Writer {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // ErrEOF once the peer has closed; a passed deadline fails wrapping ErrDeadlineExceeded.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // Writes all of buf before the write deadline, or fails.
  Result<> write(std::span<const std::uint8_t> buf) override;
  // The same as write() over the parts' concatenation, without joining them first.
  Result<> writeParts(std::span<const std::span<const std::uint8_t>> parts) override;

  // Absolute deadlines for every later read or write; kNoDeadline clears one.
  Result<> setReadDeadline(SteadyTime t);
  Result<> setWriteDeadline(SteadyTime t);
  Result<> setDeadline(SteadyTime t);

  // Ends the sending direction (the peer reads EOF); reads go on.
  Result<> closeWrite();
  // Idempotent; the peer sees the end of the connection. Blocked operations return ErrNetClosed.
  void close();

  // "ip:port", IPv6 in square brackets; empty when unknown.
  const std::string& remoteAddr() const { return remote_; }
  const std::string& localAddr() const { return local_; }

 private:
  struct OpGuard;
  Result<> waitReady(short events, SteadyTime deadline, const char* op);
  Error opError(const char* op, const Error& cause) const;

  int fd_;
  std::string remote_;
  std::string local_;
  std::atomic<std::int64_t> readDeadline_;
  std::atomic<std::int64_t> writeDeadline_;
  std::mutex mu_;  // guards closed_, inFlight_ and the release of fd_
  bool closed_ = false;
  int inFlight_ = 0;
  bool released_ = false;
};

// A listening socket.
// How long to wait before accepting again after a failed accept. Failures such as running out
// of descriptors come back at once, so each pause doubles, from 5 ms up to 1 s; a good accept
// starts the series again.
class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds first{5}, longest{1000};
  std::chrono::milliseconds next() {
    const auto p = pause_;
    pause_ = std::min(pause_ * 2, longest);
    return p;
  }
  void reset() { pause_ = first; }

 private:
  std::chrono::milliseconds pause_ = first;
};

class TcpListener {
 public:
  // "host:port"; an empty host (":8083") listens on every address, IPv4 and IPv6; port 0 picks
  // a free port (see addr() / port()).
  static Result<std::unique_ptr<TcpListener>> listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a peer connects; fails with ErrNetClosed once close() was called.
  Result<std::unique_ptr<TcpConn>> accept();
  // Idempotent, any thread; a blocked accept returns at once and the port is released.
  void close();

  // The bound address, "ip:port" ("[::]:8083" for every address).
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  // The listening socket, for an event loop that accepts on it itself; it stays owned here.
  int fd() const { return fd_; }

 private:
  TcpListener(int fd, int wakeFd);
  int fd_;
  int wakeFd_;
  std::string addr_;
  int port_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  int inFlight_ = 0;
  bool released_ = false;
};

// Connects to "host:port" within timeout, name resolution included; tries each resolved
// address in turn with what remains of the time.
Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address, std::chrono::nanoseconds timeout);

}  // namespace ulmar
