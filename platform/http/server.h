#pragma once

// HTTP/1.1 server with an exact-path router, on Asio coroutines. One task per connection,
// all on the one io_context thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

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

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// Exact-path routes; a request reaches a route only through the matching rules (path
// cleaning, redirects, "*" targets, the 404 answer).
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  // The handler for a cleaned path, or nullptr.
  const Handler* Find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The process-wide router, the one ListenAndServe uses when given no other.
Router& DefaultRouter();
void HandleFunc(std::string pattern, Handler handler);

// Listens on `addr` (host:port; empty host: every local address) and serves every
// connection with `router` until listening or accepting fails; gives that error, whose
// text is the network layer's ("listen tcp :8080: bind: address already in use").
boost::asio::awaitable<Error> ListenAndServe(std::string addr, Router& router = DefaultRouter());

}  // namespace platform::http
