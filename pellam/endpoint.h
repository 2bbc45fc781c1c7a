#pragma once
// The node's TCP glue between the platform's sockets and Asio: how its lines print an
// address or a system error, and an acceptor on a socket the platform listens with.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"

namespace ulmar::pellam {

// "ip:port", an IPv6 address in brackets; an IPv4 peer met on a dual-stack socket prints as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// A system error in the platform's words ("connection reset by peer"), any other as Asio says it.
std::string systemText(const boost::system::error_code& ec);

// acc accepts on a descriptor of its own for the listening socket listenFd; errors read
// "listen tcp <addr>: ...".
Result<> adoptListener(boost::asio::ip::tcp::acceptor& acc, int listenFd, const std::string& addr);

}  // namespace ulmar::pellam
