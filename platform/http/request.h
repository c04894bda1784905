#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// A request as the server parsed it. Header names keep the case in which they came.
struct Request {
  std::string method;
  std::string target;     // as sent, percent-encoded, query included
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string remoteAddress;                                 // "ip:port" of the peer

  // Every value of the named header, name matched without regard to ASCII case.
  std::vector<std::string_view> Values(std::string_view name) const;
  // The first value of the named header; nothing when it is absent (an empty value is not).
  std::optional<std::string_view> Get(std::string_view name) const;
};

}  // namespace platform::http
