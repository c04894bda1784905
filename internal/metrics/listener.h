#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/engine/engine.h"
#include "internal/hub/hub.h"
#include "internal/metrics/metrics.h"
#include "internal/repository/redis.h"
#include "platform/error.h"
#include "platform/http/head_budget.h"
#include "platform/http/router.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/registry.h"

namespace velmora::metrics {

// The metrics listener: the service's metrics and the process's at /metrics, on a router
// of its own. Its request heads count against `heads`, as the service address's do.
// `redis` is null in memory mode, and the auctions are then counted from `engine`'s index.
// `service` and `heads` must outlive it; connections being served refer to it, so it lives
// as long as its listener.
class MetricsListener {
 public:
  MetricsListener(const ServiceMetrics& service, platform::http::HeadBudget& heads,
                  std::shared_ptr<hub::Hub> hub, std::shared_ptr<engine::Velmora> engine,
                  std::size_t maxAuctions, std::shared_ptr<repository::RedisRepository> redis);
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Serves on `addr` until listening fails; gives that error.
  boost::asio::awaitable<platform::Error> ServeMetrics(std::string addr);

 private:
  platform::http::HeadBudget& heads_;
  platform::metrics::Registry registry_;
  platform::http::Router router_;
  // In Redis mode, the auctions counted just before the scrape's text is written.
  std::optional<engine::AuctionCounts> counted_;
  platform::metrics::Gauge one_;
};

}  // namespace velmora::metrics
