#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::redis {

// The files a TLS client context is made from; empty ones are not used.
struct TlsFiles {
  std::string ca;    // certificates the server's chain must lead to; the system's when empty
  std::string cert;  // a client certificate (chain), for servers that ask for one
  std::string key;   // its private key
};

// Which of the files a context could not be made from.
enum class TlsFile { kNone, kCa, kCert, kKey };

struct TlsContextResult {
  std::shared_ptr<boost::asio::ssl::context> context;
  TlsFile failed = TlsFile::kNone;
  Error error;  // with the file's name and OpenSSL's reason
};

// A client context for TLS 1.2 or later that verifies the server's certificate chain. The
// server's name is checked per connection, by Conn::Dial.
TlsContextResult NewTlsContext(const TlsFiles& files);

}  // namespace platform::redis
