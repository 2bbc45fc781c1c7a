#pragma once
// Loopback ports for the servers that tests and benchmarks start.

#include <netinet/in.h>

#include <string>

namespace ulmar::testing {

// A port on 127.0.0.1 that was free a moment ago, drawn outside the kernel's range for
// outgoing connections, so that the client sockets of tests running meanwhile do not take it
// before the server binds it.
int freePort();

// 127.0.0.1:port as the socket calls take it (0: any port).
sockaddr_in loopbackAddress(int port);

// "127.0.0.1:<port>".
std::string loopback(int port);

}  // namespace ulmar::testing
