#include "pellam/endpoint.h"

#include "platform/tcp.h"

namespace ulmar::pellam {

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  namespace ip = boost::asio::ip;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return joinHostPort(addr.to_string(), std::to_string(ep.port()));
}

}  // namespace ulmar::pellam
