#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/error.h"

namespace velmora::hub {

// Where a client's reader hands every incoming message; called concurrently by the readers
// of all clients.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual boost::asio::awaitable<platform::Error> ProcessBid(std::string payload) = 0;

  // Whether one client's messages may be decided while its earlier ones still are. The
  // reader then starts each ProcessBid in the order the messages came, each on a turn of
  // the loop of its own, and answers them in that order; a handler that says so must make
  // its decisions in the order they start.
  virtual bool DecisionsOverlap() const { return false; }
};

}  // namespace velmora::hub
