#include "internal/hub/hub.h"

#include "internal/hub/client.h"
#include "internal/metrics/metrics.h"
#include "platform/log.h"
#include "platform/wait_any.h"

namespace velmora::hub {
namespace {

// What the loop's wait gives: the index of the ready channel, in the order it passes them.
enum LoopWake : std::size_t { kRegisterReady = 0, kUnregisterReady = 1, kBroadcastReady = 2 };

}  // namespace

std::shared_ptr<Hub> NewHub(metrics::ServiceMetrics& metrics) {
  return std::make_shared<Hub>(metrics);
}

boost::asio::awaitable<void> Hub::Run() {
  for (;;) {
    switch (co_await platform::WaitAny(random_, Register, Unregister, Broadcast)) {
      case kRegisterReady: {
        auto client = Register.TryReceive()->value;
        Clients[std::move(client)] = true;
        platform::log::Print("Client registered. Total clients: " + std::to_string(Clients.size()));
        break;
      }
      case kUnregisterReady: {
        auto client = Unregister.TryReceive()->value;
        // A client dropped as slow is already gone and its Send already closed.
        if (auto found = Clients.find(client); found != Clients.end()) {
          Clients.erase(found);
          client->Send.Close();
          platform::log::Print("Client unregistered. Total clients: " +
                               std::to_string(Clients.size()));
        }
        break;
      }
      case kBroadcastReady:
        broadcast(Broadcast.TryReceive()->value);
        break;
    }
  }
}

void Hub::broadcast(const Message& message) {
  Metrics.updatesBroadcast.Inc();
  for (auto it = Clients.begin(); it != Clients.end();) {
    Message copy = message;
    if (it->first->Send.TrySend(copy)) {
      ++it;
      continue;
    }
    // Never wait for a client: one whose queue is full is dropped on the spot.
    it->first->NoteEnd(metrics::ClientEnd::kSlowReader);
    it->first->Send.Close();
    it = Clients.erase(it);
  }
}

}  // namespace velmora::hub
