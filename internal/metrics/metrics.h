#pragma once

// The service's own metrics: plain counters bumped where things happen. The service owns
// one set and hands it to its parts, which keep a reference: no lookup on the way to a
// counter. Every task runs on one thread, so a count is a plain add.

#include <array>
#include <cstddef>

#include "platform/metrics/metric.h"
#include "platform/metrics/registry.h"
#include "platform/websocket/close_observer.h"

namespace velmora::metrics {

using platform::metrics::Counter;
using platform::metrics::Gauge;
using platform::metrics::Histogram;

enum class BidResult {
  kAccepted,
  kTooLow,
  kEnded,
  kClosed,
  kInvalidPayload,
  kLimitReached,
  kStoreUnavailable,
  kStoreTimedOut,
  kStoreUnanswered,  // sent to the store, whose connection ended before it answered
};

// How a client's connection came to end. kLeft, the client closing it, is not a drop.
enum class ClientEnd { kLeft, kSlowReader, kPongTimeout, kReadError, kWriteError };

// Each value's metric label. The switches have no default, so -Wswitch names a value added
// without a label; past the last value they give nullptr, which is how LabelCount counts.
constexpr const char* Label(BidResult result) {
  switch (result) {
    case BidResult::kAccepted:
      return "accepted";
    case BidResult::kTooLow:
      return "too_low";
    case BidResult::kEnded:
      return "ended";
    case BidResult::kClosed:
      return "closed";
    case BidResult::kInvalidPayload:
      return "invalid_payload";
    case BidResult::kLimitReached:
      return "limit_reached";
    case BidResult::kStoreUnavailable:
      return "store_unavailable";
    case BidResult::kStoreTimedOut:
      return "store_timed_out";
    case BidResult::kStoreUnanswered:
      return "store_unanswered";
  }
  return nullptr;
}

constexpr const char* Label(ClientEnd end) {
  switch (end) {
    case ClientEnd::kLeft:
      return "left";
    case ClientEnd::kSlowReader:
      return "slow_reader";
    case ClientEnd::kPongTimeout:
      return "pong_timeout";
    case ClientEnd::kReadError:
      return "read_error";
    case ClientEnd::kWriteError:
      return "write_error";
  }
  return nullptr;
}

// The values of an enum numbered from 0 without gaps, as the ones above are.
template <class Enum>
constexpr std::size_t LabelCount() {
  std::size_t count = 0;
  while (Label(static_cast<Enum>(count)) != nullptr) ++count;
  return count;
}

inline constexpr std::size_t kBidResults = LabelCount<BidResult>();
// Every end but kLeft, the first.
inline constexpr std::size_t kDropCauses = LabelCount<ClientEnd>() - 1;

// The statuses a WebSocket handshake is refused with.
inline constexpr std::array<int, 4> kRefusalStatuses{400, 403, 405, 500};

// HTTP statuses are counted by code over the whole range an answer can carry.
inline constexpr int kFirstHttpStatus = 100;
inline constexpr int kLastHttpStatus = 999;

// WebSocket close codes counted each on their own; every other code a peer may send (the
// range 3000-4999 is the application's) is counted together, so that peers cannot make
// series without bound.
inline constexpr int kFirstCountedCloseCode = 1000;
inline constexpr int kLastCountedCloseCode = 1015;
inline constexpr std::size_t kCloseCodeSlots = kLastCountedCloseCode - kFirstCountedCloseCode + 2;
enum class CloseDirection { kSent, kReceived };

struct ServiceMetrics {
  Counter connectionsUpgraded;
  std::array<Counter, kRefusalStatuses.size()> handshakesRefused;  // by kRefusalStatuses
  Counter messagesReceived;
  std::array<Counter, kBidResults> bids;  // by BidResult
  Counter updatesBroadcast;
  Counter messagesDelivered;
  std::array<Counter, kDropCauses> clientsDropped;  // by ClientEnd, kLeft left out
  Histogram bidDecisionSeconds{{0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}};
  Histogram redisBidCallSeconds{
      {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}};
  // Answers of the service address, by status from kFirstHttpStatus.
  std::array<Counter, kLastHttpStatus - kFirstHttpStatus + 1> httpAnswers;
  // Close frames by CloseDirection, then by code slot (the last for every other code).
  std::array<std::array<Counter, kCloseCodeSlots>, 2> websocketCloses;
  Counter acceptBackoffs;
  Gauge redisFeedLag;  // entries the update stream holds past the last one delivered

  void CountBid(BidResult result) { bids[static_cast<std::size_t>(result)].Inc(); }
  void CountClientEnd(ClientEnd end) {
    if (end != ClientEnd::kLeft) clientsDropped[static_cast<std::size_t>(end) - 1].Inc();
  }
  void CountHandshakeRefused(int status);
  void CountHttpAnswer(int status) {
    if (status >= kFirstHttpStatus && status <= kLastHttpStatus) {
      httpAnswers[static_cast<std::size_t>(status - kFirstHttpStatus)].Inc();
    }
  }
  void CountWebSocketClose(int code, CloseDirection direction) {
    const bool counted = code >= kFirstCountedCloseCode && code <= kLastCountedCloseCode;
    const std::size_t slot =
        counted ? static_cast<std::size_t>(code - kFirstCountedCloseCode) : kCloseCodeSlots - 1;
    websocketCloses[static_cast<std::size_t>(direction)][slot].Inc();
  }
};

// Counts the close frames of the connections it is set on into `metrics`.
class CloseCounter final : public platform::websocket::CloseObserver {
 public:
  explicit CloseCounter(ServiceMetrics& metrics) : metrics_(metrics) {}
  void Observe(int code, platform::websocket::CloseDirection direction) override {
    metrics_.CountWebSocketClose(code, direction == platform::websocket::CloseDirection::kSent
                                           ? CloseDirection::kSent
                                           : CloseDirection::kReceived);
  }

 private:
  ServiceMetrics& metrics_;
};

// Adds `service`'s metrics to `registry`; the Redis round trip only with `redis`. Both
// must outlive the registry's scrapes.
void AddServiceMetrics(platform::metrics::Registry& registry, const ServiceMetrics& service,
                       bool redis);

}  // namespace velmora::metrics
