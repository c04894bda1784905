/*
 * Turns a "host:port" text into a listening TCP socket. The port is read as a number, then from a
 * short built-in list of service names, then from the system services database. The host is read
 * as an IP literal, or else looked up by name, with IPv4 preferred. An empty or wildcard host
 * binds a dual-stack IPv6 socket and falls back to IPv4 any when IPv6 is unavailable. Every error
 * is prefixed "listen tcp" and names the address or the system call that failed.
 */
#include "platform/http/listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/http/net_error.h"

namespace platform::http {
namespace {

// The kernel caps it at its own maximum.
constexpr int kBacklog = 65535;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port"; the error text names the whole address.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  // Builds the failed result so that each message names the whole address text.
  auto fail = [&](std::string_view why) {
    return Result<HostPort>{{},
                            Error("address " + std::string(hostport) + ": " + std::string(why))};
  };
  // Using the last colon lets a bracketed IPv6 host keep its colons: in "[::1]:80" the colon is at
  // index 5 and ']' is at 4.
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The port colon must follow ']' directly. "[::1]x:80" is refused as having no port, and
    // "[::1]:8:0" as having too many colons.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    // For "[::1]:80" the host is "::1". Any later '[' or ']' found by the checks below is stray.
    host = hostport.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // An unbracketed host may not hold a colon, so "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // Host and port may be empty: ":" gives "" and "", and the empty port reads as 0.
  return {{std::string(host), std::string(hostport.substr(colon + 1))}, {}};
}

// A port given as a number ("" is 0, a sign is allowed); nothing when it is a service name.
// Large numbers saturate: anything past 65535 is refused anyway.
std::optional<long> NumericPort(std::string_view service) {
  // Port 0 lets bind choose any free port.
  if (service.empty()) return 0;
  bool negative = service[0] == '-';
  if (service[0] == '+' || service[0] == '-') service.remove_prefix(1);
  long value = 0;
  for (char c : service) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value reaches 1000000, further digits no longer grow it. "99999999" stops at
    // 9999999 and is refused later by the range check.
    if (value < 1000000) value = value * 10 + (c - '0');
  }
  // A negative number is returned as is and refused by the caller's range check.
  return negative ? -value : value;
}

std::optional<int> ServicePort(const std::string& service) {
  // Known without a services file, as other resolvers do.
  static const std::pair<const char*, int> kWellKnown[] = {
      {"http", 80}, {"https", 443}, {"ssh", 22}, {"ftp", 21}, {"smtp", 25}, {"telnet", 23}};
  for (auto [name, port] : kWellKnown) {
    if (service == name) return port;
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // Both the return code and `found` are checked, because a name that is not found can still
  // return 0 with `found` left null.
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found) {
    // s_port is in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

// An IP address with the text that names it in messages.
struct Ip {
  sockaddr_storage storage{};
  std::string text;

  int Family() const { return storage.ss_family; }
  // Any family other than AF_INET is read as IPv6.
  bool Wildcard() const {
    if (Family() == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr == htonl(INADDR_ANY);
    }
    auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
  }
};

// The port is left at 0 here; BindAndListen fills it in.
Ip FromV4(in_addr address) {
  Ip ip;
  auto& v4 = reinterpret_cast<sockaddr_in&>(ip.storage);
  v4.sin_family = AF_INET;
  v4.sin_addr = address;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  ip.text = text;
  return ip;
}

Ip FromV6(in6_addr address, uint32_t scope, std::string_view zone) {
  // An IPv4-mapped IPv6 address is kept as plain IPv4, which drops its scope and zone.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4;
    std::memcpy(&v4, &address.s6_addr[12], 4);
    return FromV4(v4);
  }
  Ip ip;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(ip.storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = address;
  v6.sin6_scope_id = scope;
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  ip.text = text;
  // The zone is kept in the text, so messages show forms such as "fe80::1%eth0".
  if (!zone.empty()) {
    ip.text += '%';
    ip.text += zone;
  }
  return ip;
}

std::optional<Ip> ParseIp(const std::string& host) {
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return FromV4(v4);
  // The text is split at the first '%' into the address and its zone.
  std::string address = host, zone;
  if (auto percent = host.find('%'); percent != std::string::npos) {
    address = host.substr(0, percent);
    zone = host.substr(percent + 1);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  uint32_t scope = 0;
  if (!zone.empty()) {
    scope = ::if_nametoindex(zone.c_str());
    // A zone that names no interface but is numeric is used as the index: "%3" gives scope 3.
    if (scope == 0 && NumericPort(zone)) scope = static_cast<uint32_t>(*NumericPort(zone));
  }
  return FromV6(v6, scope, zone);
}

// The host's first IPv4 address, or its first address; the error is the lookup's.
Result<Ip> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    std::string why = status == EAI_NONAME || status == EAI_NODATA ? "no such host"
                      : status == EAI_SYSTEM                       ? ErrnoText(errno)
                                                                   : ::gai_strerror(status);
    return {{}, Error("lookup " + host + ": " + why)};
  }
  // The first entry is the fallback when no IPv4 address is returned.
  const addrinfo* pick = found;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      pick = at;
      break;
    }
  }
  Ip ip = pick->ai_family == AF_INET
              ? FromV4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
              : FromV6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, 0, {});
  ::freeaddrinfo(found);
  return {std::move(ip), {}};
}

std::string JoinHostPort(const std::string& host, int port) {
  // Text that contains a colon is IPv6 and needs brackets. An empty host gives ":80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The address is read back from the socket, so a request for port 0 shows the port that was
// actually bound. It gives "" when getsockname fails.
std::string SocketAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  if (storage.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    return JoinHostPort(FromV4(v4.sin_addr).text, ntohs(v4.sin_port));
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  std::string zone;
  char name[IF_NAMESIZE];
  // The zone name is added only when the scope index names an interface.
  if (v6.sin6_scope_id != 0 && ::if_indextoname(v6.sin6_scope_id, name)) zone = name;
  return JoinHostPort(FromV6(v6.sin6_addr, v6.sin6_scope_id, zone).text, ntohs(v6.sin6_port));
}

// A failed system call: its name and errno.
struct SyscallError {
  const char* call = nullptr;
  int error = 0;
};

// Holds either an fd, with no failure, or -1 with the call that failed.
struct Bound {
  int fd = -1;
  SyscallError failure;
};

Bound BindAndListen(const Ip& ip, int port) {
  sockaddr_storage storage = ip.storage;
  // The length passed to bind must match the family of the address.
  socklen_t length = sizeof(sockaddr_in);
  if (ip.Family() == AF_INET) {
    reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ip.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, {"socket", errno}};
  // errno is saved before close so that close cannot overwrite it.
  auto fail = [fd](const char* call) {
    int error = errno;
    ::close(fd);
    return Bound{-1, {call, error}};
  };
  int one = 1, zero = 0;
  // SO_REUSEADDR allows rebinding a port whose earlier connections are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  // Dual stack: an IPv6 socket on every address takes IPv4 connections too.
  if (ip.Family() == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return fail("setsockopt");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail("bind");
  if (::listen(fd, kBacklog) != 0) return fail("listen");
  return {fd, {}};
}

}  // namespace

Result<Listener> Listen(std::string_view addr) {
  // As HTTP servers do, the empty address is the HTTP port on every address.
  std::string address = addr.empty() ? std::string(":http") : std::string(addr);
  auto resolveError = [](const std::string& why) {
    return Result<Listener>{{}, Error("listen tcp: " + why)};
  };

  Result<HostPort> split = SplitHostPort(address);
  if (split.error) return resolveError(split.error.Message());
  const auto& [host, service] = split.value;

  // A number never reaches the service lookup. "8080" is taken directly, and "http" goes to
  // ServicePort.
  std::optional<long> port = NumericPort(service);
  if (!port) {
    std::optional<int> named = ServicePort(service);
    if (!named) return resolveError("lookup tcp/" + service + ": unknown port");
    port = *named;
  }
  // The range check follows both paths, so saturated and negative numbers end here.
  if (*port < 0 || *port > 65535) return resolveError("address " + service + ": invalid port");

  std::optional<Ip> ip;
  // An empty host leaves `ip` unset, which means every address.
  if (!host.empty()) {
    ip = ParseIp(host);
    if (!ip) {
      Result<Ip> looked = LookupHost(host);
      if (looked.error) return resolveError(looked.error.Message());
      ip = std::move(looked.value);
    }
  }
  // Built before binding for use in error text. With no host it reads as ":80".
  const std::string shown = JoinHostPort(ip ? ip->text : std::string(), static_cast<int>(*port));

  Bound bound;
  if (!ip || ip->Wildcard()) {
    bound = BindAndListen(FromV6(in6addr_any, 0, {}), static_cast<int>(*port));
    // Only a missing IPv6 family or address leads to IPv4 any. Other errors, such as EADDRINUSE,
    // are reported as they are.
    if (bound.fd < 0 &&
        (bound.failure.error == EAFNOSUPPORT || bound.failure.error == EADDRNOTAVAIL)) {
      in_addr any{htonl(INADDR_ANY)};
      bound = BindAndListen(FromV4(any), static_cast<int>(*port));
    }
  } else {
    bound = BindAndListen(*ip, static_cast<int>(*port));
  }
  if (bound.fd < 0) {
    return {{},
            Error("listen tcp " + shown + ": " + bound.failure.call + ": " +
                  ErrnoText(bound.failure.error))};
  }

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&local), &length);
  return {{bound.fd, local.ss_family, SocketAddress(bound.fd)}, {}};
}

}  // namespace platform::http
