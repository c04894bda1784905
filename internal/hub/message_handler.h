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
};

}  // namespace velmora::hub
