/*
 * Turns an HTTP request into a WebSocket connection. CheckHandshake runs the request checks in a
 * fixed order, and a refusal is answered as a normal response through the writer before anything
 * is hijacked. After hijacking, failures can no longer be answered over HTTP, so the socket is
 * closed instead. On success the 101 answer is written straight to the socket, and the socket
 * moves into a Conn that carries the upgrader's close observer.
 */
#include "platform/websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/ascii.h"
#include "platform/http/response.h"
#include "platform/http/token_list.h"
#include "platform/log.h"
#include "platform/websocket/accept_key.h"
#include "platform/websocket/url_host.h"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;

// Refusals advertise version 13 and carry the status's reason phrase plus a newline as a
// plain-text body.
void WriteFailure(http::ResponseWriter& w, int status) {
  w.SetHeader("Sec-Websocket-Version", "13");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(http::ReasonPhrase(status)) + "\n");
}

// A failed close is only logged; the caller returns its own error either way.
void CloseTakenOver(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
  if (ec) log::Print("websocket: failed to close network connection: " + ec.message());
}

}  // namespace

// A header may appear more than once, and a token in any of its values counts.
bool HeaderHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.Values(name)) {
    if (http::ListHasToken(value, token)) return true;
  }
  return false;
}

bool OriginAllowed(const http::Request& request, const std::vector<std::string>& allowedOrigins) {
  std::optional<std::string_view> origin = request.Get("Origin");
  if (!origin) return true;
  std::optional<std::string> host = UrlHost(*origin);
  if (host && EqualFold(*host, request.Get("Host").value_or(""))) return true;
  for (const std::string& allowed : allowedOrigins) {
    // Allowed origins are matched against the whole Origin text, scheme included, not just its
    // host.
    if (EqualFold(*origin, allowed)) return true;
  }
  return false;
}

// The order decides the status: a POST that carries both upgrade tokens gets 405, but one lacking
// the Connection token gets 400.
std::optional<HandshakeFailure> CheckHandshake(const http::Request& request,
                                               const std::vector<std::string>& allowedOrigins) {
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(request, "Connection", "upgrade")) {
    return HandshakeFailure{
        400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(request, "Upgrade", "websocket")) {
    return HandshakeFailure{
        400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (request.method != "GET") {
    return HandshakeFailure{405, std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (!HeaderHasToken(request, "Sec-Websocket-Version", "13")) {
    return HandshakeFailure{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!OriginAllowed(request, allowedOrigins)) {
    return HandshakeFailure{403, "websocket: request origin not allowed"};
  }
  if (!IsValidClientKey(request.Get("Sec-Websocket-Key").value_or(""))) {
    return HandshakeFailure{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
                            "must be Base64 encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

std::string SwitchingProtocolsResponse(std::string_view clientKey) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptKey(clientKey) + "\r\n\r\n";
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Upgrade(const Upgrader& upgrader,
                                                       http::ResponseWriter& w,
                                                       const http::Request& request) {
  using Outcome = Result<std::unique_ptr<Conn>>;
  if (auto failure = CheckHandshake(request, upgrader.allowedOrigins)) {
    WriteFailure(w, failure->status);
    co_return Outcome{nullptr, Error(failure->message)};
  }
  // A hijack failure can still be answered through the writer, so it gets a 500.
  Result<http::Hijacked> hijacked = w.Hijack();
  if (hijacked.error || !hijacked.value.socket) {
    WriteFailure(w, 500);
    co_return Outcome{nullptr, hijacked.error
                                   ? hijacked.error
                                   : Error("websocket: response cannot hand over its connection")};
  }
  asio::ip::tcp::socket& socket = *hijacked.value.socket;
  // Bytes already read past the request mean the client sent data before the 101. With the writer
  // handed over, the only answer left is to close.
  if (!hijacked.value.buffered.empty()) {
    CloseTakenOver(socket);
    co_return Outcome{nullptr, Error("websocket: client sent data before handshake is complete")};
  }
  // The server sets no deadlines, so there are none to clear; writing has no time limit.
  const std::string response = SwitchingProtocolsResponse(*request.Get("Sec-Websocket-Key"));
  // Written with no timeout; a write error closes the socket and is returned as the error.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    CloseTakenOver(socket);
    co_return Outcome{nullptr, Error(ec.message())};
  }
  // The socket is moved into the Conn, which owns it from here on.
  auto conn = std::make_unique<Conn>(std::move(socket));
  conn->SetCloseObserver(upgrader.closeObserver);
  co_return Outcome{std::move(conn), Error()};
}

}  // namespace platform::websocket
