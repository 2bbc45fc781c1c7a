#pragma once
// How the node's lines print a TCP peer or local address.

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace ulmar::pellam {

// "ip:port", an IPv6 address in brackets; an IPv4 peer met on a dual-stack socket prints as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace ulmar::pellam
