#pragma once

// HTTP/1.1 server with an exact-path router, on Asio coroutines. One task per connection,
// all on the one io_context thread.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/error.h"
#include "platform/http/head_budget.h"
#include "platform/http/router.h"
#include "platform/http/server_events.h"

namespace platform::http {

// Listens on `addr` (host:port; empty host: every local address) and serves every
// connection with `router` until listening or accepting fails; gives that error, whose
// text is the network layer's ("listen tcp :8080: bind: address already in use").
// Every unfinished request head counts against `heads`, which listeners may share.
// `events`, when given, hears of this listener's answers and back-offs. All three must
// outlive the listener and its connections.
boost::asio::awaitable<Error> ListenAndServe(std::string addr, const Router& router,
                                             HeadBudget& heads,
                                             const ServerEvents* events = nullptr);

}  // namespace platform::http
