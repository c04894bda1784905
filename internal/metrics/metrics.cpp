/*
 * Registers the service's counters, gauges and histograms with a registry under their series names
 * and labels, and maps a refused handshake's status to its counter. Each array indexed by enum or
 * by code becomes one series per element, with a label naming it. The HTTP answer and close-code
 * series are read through callbacks that hide a series until it is nonzero. The Redis series are
 * added only in Redis mode.
 */
#include "internal/metrics/metrics.h"

#include <optional>
#include <string>

namespace velmora::metrics {

void ServiceMetrics::CountHandshakeRefused(int status) {
  // A status not in kRefusalStatuses counts nothing; for example, 405 matches index 2 and bumps
  // handshakesRefused[2].
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    if (kRefusalStatuses[i] == status) handshakesRefused[i].Inc();
  }
}

void AddServiceMetrics(platform::metrics::Registry& registry, const ServiceMetrics& service,
                       bool redis) {
  registry.Add("velmora_connections_upgraded_total", "WebSocket connections upgraded at /ws.",
               service.connectionsUpgraded);
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    registry.Add("velmora_handshakes_refused_total",
                 "WebSocket handshakes at /ws refused, by the HTTP status of the answer.",
                 service.handshakesRefused[i], {{"status", std::to_string(kRefusalStatuses[i])}});
  }
  registry.Add("velmora_messages_received_total", "Messages read from clients.",
               service.messagesReceived);

  // Index i is BidResult i, so bids[0] carries the label accepted.
  for (std::size_t i = 0; i < kBidResults; ++i) {
    registry.Add("velmora_bids_total", "Bids decided, by result.", service.bids[i],
                 {{"result", Label(static_cast<BidResult>(i))}});
  }
  registry.Add("velmora_bid_decision_seconds",
               "Time from a bid's arrival to its decision, the wait for the processor and the "
               "hand-off of an accepted bid's update included.",
               service.bidDecisionSeconds);
  registry.Add("velmora_updates_broadcast_total", "Updates the hub broadcast to its clients.",
               service.updatesBroadcast);
  registry.Add("velmora_messages_delivered_total",
               "Messages written to clients' connections: updates and error replies.",
               service.messagesDelivered);

  for (std::size_t i = 0; i < kDropCauses; ++i) {
    // Index i holds ClientEnd i + 1 because kLeft is not a drop, so clientsDropped[0] is labeled
    // slow_reader.
    registry.Add("velmora_clients_dropped_total",
                 "Clients whose connection ended other than by their closing it, by cause.",
                 service.clientsDropped[i], {{"cause", Label(static_cast<ClientEnd>(i + 1))}});
  }

  // A series appears once its first answer or close has been counted: most of the possible
  // codes never occur, and a scrape lists only those that did.
  auto onceCounted = [](const Counter& counter) {
    // Captures the counter by reference and reads it at each scrape; returning nullopt leaves the
    // series out of that scrape.
    return [&counter]() -> std::optional<double> {
      if (counter.Value() == 0) return std::nullopt;
      return static_cast<double>(counter.Value());
    };
  };
  for (std::size_t i = 0; i < service.httpAnswers.size(); ++i) {
    // Slot i is status 100 + i; for example, httpAnswers[304] is labeled 404. All 900 readers are
    // registered up front.
    registry.AddCounterReader(
        "velmora_http_requests_total",
        "HTTP answers the service address gave, by status: health checks, refusals and "
        "WebSocket upgrades (101) included.",
        onceCounted(service.httpAnswers[i]),
        {{"code", std::to_string(kFirstHttpStatus + static_cast<int>(i))}});
  }
  for (CloseDirection direction : {CloseDirection::kSent, CloseDirection::kReceived}) {
    const auto& byCode = service.websocketCloses[static_cast<std::size_t>(direction)];
    for (std::size_t slot = 0; slot < kCloseCodeSlots; ++slot) {
      // kCloseCodeSlots is 1015 - 1000 + 2 = 17: slots 0 to 15 are codes 1000 to 1015 and slot 16
      // is other, giving 34 readers across both directions.
      std::string code = slot + 1 == kCloseCodeSlots
                             ? "other"
                             : std::to_string(kFirstCountedCloseCode + static_cast<int>(slot));
      registry.AddCounterReader(
          "velmora_websocket_closes_total",
          "WebSocket close frames by code (1000-1015 each, \"other\" for the rest) and "
          "direction (sent or received).",
          onceCounted(byCode[slot]),
          {{"code", std::move(code)},
           {"direction", direction == CloseDirection::kSent ? "sent" : "received"}});
    }
  }
  registry.Add("velmora_accept_backoffs_total",
               "Times accepting on the service address failed for want of a resource "
               "(descriptors, memory) and waited before trying again.",
               service.acceptBackoffs);

  // In memory mode these two series are never registered, though their members exist in
  // ServiceMetrics either way.
  if (redis) {
    registry.Add("velmora_redis_bid_call_seconds",
                 "Round-trip time of the bid function's calls to Redis that got a reply, replies "
                 "that came after the call had timed out included.",
                 service.redisBidCallSeconds);
    registry.Add("velmora_redis_feed_lag",
                 "Entries the update stream holds past the last one this instance delivered.",
                 service.redisFeedLag);
  }
}

}  // namespace velmora::metrics
