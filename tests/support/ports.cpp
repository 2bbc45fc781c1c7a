#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <utility>

namespace ulmar::testing {
namespace {

// The ports the kernel hands to outgoing connections, as /proc says; Linux's default when it
// cannot be read.
std::pair<int, int> ephemeralRange() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (f >> lo >> hi && 0 < lo && lo <= hi && hi <= 65535) return {lo, hi};
  return {32768, 60999};
}

// Binds and listens on port (0: any) of 127.0.0.1; the port it got, or 0.
int tryListen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopbackAddress(port);
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

}  // namespace

int freePort() {
  // Below the range where there is room (above the well-known and registered-low ports),
  // else above it.
  const auto [lo, hi] = ephemeralRange();
  int first = 10000, last = lo - 1;
  if (last - first < 1000) {
    first = hi + 1;
    last = 65535;
  }
  if (last - first >= 100) {
    // Seeded by process and time: test programs that run at once draw different ports.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u +
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(first, last);
    for (int i = 0; i < 200; ++i)
      if (const int port = tryListen(pick(rng))) return port;
  }
  return tryListen(0);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace ulmar::testing
