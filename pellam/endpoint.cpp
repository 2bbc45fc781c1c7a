#include "pellam/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include <boost/asio/error.hpp>

#include "platform/tcp.h"

namespace ulmar::pellam {

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  namespace ip = boost::asio::ip;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return joinHostPort(addr.to_string(), std::to_string(ep.port()));
}

std::string systemText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

Result<> adoptListener(boost::asio::ip::tcp::acceptor& acc, int listenFd, const std::string& addr) {
  using tcp = boost::asio::ip::tcp;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail(errorf("listen tcp {}: {}", addr, errnoText(errno)));
  const int fd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errorf("listen tcp {}: {}", addr, errnoText(errno)));
  boost::system::error_code ec;
  acc.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  // A connection that its peer gave up before it was taken is skipped by the caller: a
  // synchronous accept would otherwise wait in place for the next one.
  if (!ec) acc.set_option(tcp::acceptor::enable_connection_aborted(true), ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code cec;
    if (acc.is_open())
      acc.close(cec);
    else
      ::close(fd);
    return fail(errorf("listen tcp {}: {}", addr, systemText(ec)));
  }
  return {};
}

Accepted acceptPending(boost::asio::ip::tcp::acceptor& acc, boost::asio::ip::tcp::socket& peer) noexcept {
  Accepted a;
  try {
    acc.accept(peer, a.from, a.ec);
    if (a.ec == boost::asio::error::connection_aborted || a.ec.value() == EPROTO) a.ec = boost::asio::error::would_block;
  } catch (const std::bad_alloc&) {
    // The descriptor was taken and is closed by now; the endpoint was filled before.
    a.ec = boost::asio::error::no_memory;
    a.taken = true;
  } catch (const std::exception&) {
    a.ec = boost::asio::error::no_memory;
  }
  return a;
}

}  // namespace ulmar::pellam
