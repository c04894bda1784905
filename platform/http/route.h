#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/http/server.h"

namespace platform::http {

// Answers one request through the router's matching rules: the "*" target, path cleaning
// with its redirect, the exact-path routes, and the 404 answer.
boost::asio::awaitable<void> Route(const Router& router, ResponseWriter& writer,
                                   const Request& request);

}  // namespace platform::http
