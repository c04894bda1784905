#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "internal/metrics/metrics.h"
#include "platform/channel.h"

namespace velmora::hub {

// An outgoing message: immutable and shared, so a broadcast copies no bytes.
using Message = std::shared_ptr<const std::string>;

class Client;

// The registry of connected clients. Only Run touches Clients; everybody else talks to it
// through the three channels, which are never closed.
class Hub {
 public:
  explicit Hub(metrics::ServiceMetrics& metrics) : Metrics(metrics) {}

  // The service's counters, for the hub, its clients and the processor that broadcasts
  // through it; they outlive the hub.
  metrics::ServiceMetrics& Metrics;
  std::unordered_map<std::shared_ptr<Client>, bool> Clients;
  platform::Channel<Message> Broadcast{0};
  platform::Channel<std::shared_ptr<Client>> Register{0};
  platform::Channel<std::shared_ptr<Client>> Unregister{0};

  // The hub's loop; never returns.
  boost::asio::awaitable<void> Run();

 private:
  void broadcast(const Message& message);

  std::mt19937 random_{std::random_device{}()};
};

std::shared_ptr<Hub> NewHub(metrics::ServiceMetrics& metrics);

}  // namespace velmora::hub
