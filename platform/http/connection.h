#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/http/head_budget.h"
#include "platform/http/router.h"
#include "platform/http/server_events.h"

namespace platform::http {

// The longest request head (request line and headers, blank line included) served.
inline constexpr std::size_t kMaxHeadBytes = (1 << 20) + 4096;

// Serves the requests of one accepted connection, one after another, until the peer
// closes, an answer closes it, or a handler takes it over; its unfinished request heads
// count against `heads`. `events` may be null.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, HeadBudget& heads,
                                             const ServerEvents* events = nullptr);

}  // namespace platform::http
