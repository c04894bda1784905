#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

// A listening TCP socket, not yet handed to an event loop.
struct Listener {
  int fd = -1;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // where it listens, "ip:port" ("[::]:8080")
};

// Listens on `addr`, "host:port": an empty host is every local address, a host is an IP
// address ("[v6]" in brackets) or a name, the port a number or a service name; the empty
// address is port 80 of every local address. The error texts are the network layer's:
// "listen tcp :8080: bind: address already in use",
// "listen tcp: address 8080: missing port in address".
Result<Listener> Listen(std::string_view addr);

}  // namespace platform::http
