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

// What acceptPending found.
struct Accepted {
  // would_block when no connection waits (or one left before it was taken); no_memory, with taken set, for a connection that
  // there was no memory to register (it is closed, and from names its peer).
  boost::system::error_code ec;
  bool taken = false;
  boost::asio::ip::tcp::endpoint from;
};

// Takes one waiting connection of acc, which adoptListener made non-blocking, into peer, on
// the caller's thread. Asio's asynchronous accept registers the new socket inside its
// completion, where a failure for want of memory drops the connection and the coroutine that
// waits for it without a word; here it is the caller's to say.
Accepted acceptPending(boost::asio::ip::tcp::acceptor& acc, boost::asio::ip::tcp::socket& peer) noexcept;

}  // namespace ulmar::pellam
