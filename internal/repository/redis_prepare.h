#pragma once

// What a new bids connection learns and sets up before it decides its first bid.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/redis/conn.h"

namespace velmora::repository {

// What the server behind the bids connection can do, as last seen.
struct ServerState {
  bool replica = false;         // a read-only replica: it refuses every bid
  bool functionLoaded = false;  // the bid function is there to call
};

// Asks the server its role; on a master, loads the bid function (`source`). A replica
// keeps the connection, unprepared, so that the reason shows where readiness is asked.
// Warns when the server may evict keys. An error gives the connection up.
boost::asio::awaitable<platform::Error> PrepareBidsConnection(platform::redis::Conn& conn,
                                                              std::string_view source,
                                                              ServerState& state);

// Whether the server says it is a master; nothing when it does not say.
boost::asio::awaitable<std::optional<bool>> IsMaster(platform::redis::Conn& conn);

}  // namespace velmora::repository
