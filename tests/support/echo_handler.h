#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/hub/hub.h"
#include "internal/hub/message_handler.h"
#include "platform/error.h"

namespace velmora::testing {

// Broadcasts every message to every client of the hub as it came (cleaned), for tests of
// the connection's paths that need no auctions.
class EchoHandler final : public hub::MessageHandler {
 public:
  explicit EchoHandler(std::shared_ptr<hub::Hub> hub) : hub_(std::move(hub)) {}

  boost::asio::awaitable<platform::Error> ProcessBid(std::string payload) override {
    co_await hub_->Broadcast.Send(std::make_shared<const std::string>(std::move(payload)));
    co_return platform::Error();
  }

 private:
  std::shared_ptr<hub::Hub> hub_;
};

}  // namespace velmora::testing
