#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::redis {

// Where a Redis server is and how to log in to it.
struct Address {
  std::string host = "localhost";
  std::string port = "6379";
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int database = 0;
  bool tls = false;  // rediss://: TLS, with the server's certificate and name verified
  // With a sentinel URL: the sentinels to ask where the master named `masterName` is; the
  // host and port above are then those of the master, once found.
  struct Endpoint {
    std::string host;
    std::string port;
  };
  std::vector<Endpoint> sentinels;
  std::string masterName;

  // "host:port", for log lines: never the credentials.
  std::string Display() const;
};

// Reads "host:port", ":port", "redis://[[user]:password@]host[:port][/db]" (rediss:// for
// TLS) or "redis-sentinel://[[user]:password@]host[:port][,host[:port]]...[/db]?master=NAME"
// (rediss-sentinel:// for TLS to the sentinels and the master);
// the error says what is wrong, without repeating the text.
Result<Address> ParseAddress(std::string_view text);

// The text with the password of a redis:// URL masked, for messages that quote it.
std::string Redacted(std::string_view text);

}  // namespace platform::redis
