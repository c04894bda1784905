#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/websocket/conn.h"

namespace platform::websocket {

// The endpoint's settings. Buffers are fixed per connection (see Conn); no subprotocol or
// extension is ever negotiated.
struct Upgrader {
  // Origins accepted besides the request's own host, compared ignoring ASCII case.
  std::vector<std::string> allowedOrigins;
  // Set on every connection upgraded; null for none. It must outlive them.
  CloseObserver* closeObserver = nullptr;
};

// Why a request cannot be upgraded: the status to answer with and the error's text.
struct HandshakeFailure {
  int status = 0;
  std::string message;
};

// The checks made on the request itself, in order; the first failing one, or nothing.
std::optional<HandshakeFailure> CheckHandshake(const http::Request& request,
                                               const std::vector<std::string>& allowedOrigins);

// The origin rule: no Origin, an Origin whose URL host equals Host, or an allowed origin.
bool OriginAllowed(const http::Request& request, const std::vector<std::string>& allowedOrigins);

// True when some value of the header, read as a comma-separated token list, holds `token`.
bool HeaderHasToken(const http::Request& request, std::string_view name, std::string_view token);

// The exact 101 answer for a client key.
std::string SwitchingProtocolsResponse(std::string_view clientKey);

// Upgrades the request: refusals are answered through `w` (or by closing the connection)
// and given as the error; on success the 101 answer has been written and the connection
// belongs to the returned Conn.
boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Upgrade(const Upgrader& upgrader,
                                                              http::ResponseWriter& w,
                                                              const http::Request& request);

}  // namespace platform::websocket
