#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

// A connection taken over from the server: the socket and every byte the server had
// already read beyond the request head.
struct Hijacked {
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  std::string buffered;
};

// What a handler answers with. The server sends the answer after the handler returns,
// unless the handler took the connection over.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header of the answer, replacing any earlier value of that name.
  virtual void SetHeader(std::string name, std::string value) = 0;
  // The answer's status; 200 unless set.
  virtual void WriteHeader(int status) = 0;
  // Appends to the answer's body.
  virtual void Write(std::string_view body) = 0;
  // Takes the connection over: from then on the server neither reads from nor writes to it.
  virtual Result<Hijacked> Hijack() = 0;
};

}  // namespace platform::http
