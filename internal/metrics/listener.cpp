#include "internal/metrics/listener.h"

#include "internal/build_info/build_info.h"
#include "internal/metrics/metrics.h"
#include "platform/http/head_budget.h"
#include "platform/http/server.h"
#include "platform/metrics/handler.h"
#include "platform/metrics/process.h"
#include "platform/redis/client.h"

namespace velmora::metrics {
namespace {

namespace pm = platform::metrics;

void AddRedisConnection(pm::Registry& registry, const char* name,
                        std::shared_ptr<const platform::redis::Client> client) {
  registry.AddGaugeReader(
      "velmora_redis_connected", "Whether the connection to Redis is up (1) or not (0).",
      [client]() -> std::optional<double> { return client->Connected() ? 1 : 0; },
      {{"connection", name}});
  registry.AddCounterReader(
      "velmora_redis_reconnections_total",
      "Connections to Redis made again after the one before ended.",
      [client]() -> std::optional<double> { return static_cast<double>(client->Reconnections()); },
      {{"connection", name}});
}

}  // namespace

boost::asio::awaitable<platform::Error> ServeMetrics(
    std::string addr, std::shared_ptr<hub::Hub> hub,
    std::shared_ptr<repository::RedisRepository> redis) {
  // Connections being served refer to both, so they live as long as the process.
  static pm::Registry registry;
  static platform::http::Router router;

  AddServiceMetrics(registry, redis != nullptr);
  registry.AddGaugeReader(
      "velmora_clients_connected", "Clients registered with the hub now.",
      [hub]() -> std::optional<double> { return static_cast<double>(hub->Clients.size()); });
  if (redis) {
    AddRedisConnection(registry, "bids", redis->BidsClient());
    AddRedisConnection(registry, "updates", redis->FeedClient());
  }
  registry.AddCounterReader(
      "velmora_request_heads_shed_total",
      "Connections closed with 431 because all unfinished request heads together were over "
      "-max-head-memory.",
      []() -> std::optional<double> {
        return static_cast<double>(platform::http::ProcessHeadBudget().ShedCount());
      });
  static const pm::Gauge one = [] {
    pm::Gauge gauge;
    gauge.Set(1);
    return gauge;
  }();
  registry.Add("velmora_build_info",
               "Always 1; the labels say which build runs (revision empty when not built from a "
               "checkout).",
               one,
               {{"version", std::string(build_info::Version())},
                {"revision", std::string(build_info::Revision())}});
  pm::AddProcessMetrics(registry);
  router.Handle("/metrics", pm::Handler(registry));
  co_return co_await platform::http::ListenAndServe(std::move(addr), router);
}

}  // namespace velmora::metrics
