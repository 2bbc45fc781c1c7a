#include "pellam/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
  if (ec) {
    ::close(fd);
    return fail(errorf("listen tcp {}: {}", addr, systemText(ec)));
  }
  return {};
}

}  // namespace ulmar::pellam
