#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/address.h"
#include "platform/redis/conn.h"

namespace platform::redis {

// Finds and follows the master that a group of sentinels watches: asked before each
// connection, and listening on one sentinel at a time for the announcement of a switch.
// Logs "Redis: master NAME is at %s" whenever the master it knows changes.
class Sentinel : public std::enable_shared_from_this<Sentinel> {
 public:
  // `address` names the sentinels and the master (ParseAddress of a sentinel URL); with
  // `address.tls`, the sentinels and the master are reached through `tls`.
  Sentinel(asio::any_io_executor executor, Address address, Duration timeout,
           std::shared_ptr<asio::ssl::context> tls = nullptr);

  // Starts listening for switches; returns at once.
  void Start();

  // Asks the sentinels in turn where the master is; gives `address` with the master's host
  // and port, or why none could say.
  asio::awaitable<Result<Address>> Master();

  // Whether a master is known: not before the sentinels first named one, nor after they
  // could not.
  bool Known() const { return known_.has_value(); }

  // Runs `switched` whenever the sentinels announce a new master.
  void OnSwitch(std::function<void()> switched);

 private:
  asio::awaitable<void> listen();
  asio::awaitable<Error> subscribe(const Address::Endpoint& sentinel);
  void note(const std::string& host, const std::string& port);

  asio::any_io_executor executor_;
  Address address_;
  Duration timeout_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::optional<std::string> known_;  // the master's "host:port"
  std::vector<std::function<void()>> listeners_;
};

}  // namespace platform::redis
