/*
 * Builds one metrics registry and serves it at /metrics on this listener's own router. The
 * constructor registers the service's counters, readers that sample the hub, engine, Redis clients
 * and head budget at scrape time, and the process metrics. In Redis mode the /metrics handler
 * first reads the auction counts into counted_, and the auctions gauges read that value while the
 * registry's handler writes the text. In memory mode those gauges ask the engine directly.
 * ServeMetrics runs the listener on the router built here.
 */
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

// Registers two series for one Redis client, told apart by the connection label. Each reader
// captures its own shared_ptr to the client, so the client stays alive as long as the reader does.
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

MetricsListener::MetricsListener(const ServiceMetrics& service, platform::http::HeadBudget& heads,
                                 std::shared_ptr<hub::Hub> hub,
                                 std::shared_ptr<engine::Velmora> engine, std::size_t maxAuctions,
                                 std::shared_ptr<repository::RedisRepository> redis)
    : heads_(heads) {
  // Passing redis != nullptr decides whether the Redis call histogram and the feed lag gauge are
  // added.
  AddServiceMetrics(registry_, service, redis != nullptr);
  registry_.AddGaugeReader(
      "velmora_clients_connected", "Clients registered with the hub now.",
      [hub]() -> std::optional<double> { return static_cast<double>(hub->Clients.size()); });
  registry_.AddGaugeReader(
      "velmora_auctions_limit", "Auctions kept at most (-max-auctions).",
      [maxAuctions]() -> std::optional<double> { return static_cast<double>(maxAuctions); });
  // Counted at each scrape: an auction turns from live to ended by the clock alone, with
  // nothing to count it when it does. In memory mode from the engine's index; in Redis mode
  // from the group's index, read just before the text is written (left out when that read
  // fails).
  auto countsNow = [this, engine, redis]() -> std::optional<engine::AuctionCounts> {
    // In Redis mode this is the value the /metrics handler set just before this scrape. It is
    // empty when that read failed, which leaves both auctions series out.
    if (redis) return counted_;
    return engine->Counts();
  };
  // Each series calls countsNow on its own, so in memory mode the engine is asked for its counts
  // once per series on every scrape.
  for (bool live : {true, false}) {
    registry_.AddGaugeReader(
        "velmora_auctions",
        "Auctions kept, by whether their end time has passed (ended) or not (live).",
        [countsNow, live]() -> std::optional<double> {
          auto counts = countsNow();
          if (!counts) return std::nullopt;
          return static_cast<double>(live ? counts->live : counts->ended);
        },
        {{"state", live ? "live" : "ended"}});
  }
  if (redis) {
    AddRedisConnection(registry_, "bids", redis->BidsClient());
    AddRedisConnection(registry_, "updates", redis->FeedClient());
    registry_.AddGaugeReader(
        "velmora_ready",
        "Whether the instance can decide bids now (1), as GET /ready says, or not (0).",
        [redis]() -> std::optional<double> { return redis->NotReady().empty() ? 1 : 0; });
  }
  registry_.AddCounterReader(
      "velmora_request_heads_shed_total",
      "Connections closed with 431 because all unfinished request heads together were over "
      "-max-head-memory.",
      [this]() -> std::optional<double> { return static_cast<double>(heads_.ShedCount()); });
  one_.Set(1);
  registry_.Add("velmora_build_info",
                "Always 1; the labels say which build runs (revision empty when not built from a "
                "checkout).",
                one_,
                {{"version", std::string(build_info::Version())},
                 {"revision", std::string(build_info::Revision())}});
  pm::AddProcessMetrics(registry_);
  platform::http::Handler serve = pm::Handler(registry_);
  if (!redis) {
    router_.Handle("/metrics", std::move(serve));
  } else {
    router_.Handle(
        "/metrics",
        [this, serve, redis](platform::http::ResponseWriter& w,
                             const platform::http::Request& r) -> boost::asio::awaitable<void> {
          // Only GET and HEAD refresh the counts. Other methods go straight to the registry's
          // handler, with counted_ as the last read left it.
          if (r.method == "GET" || r.method == "HEAD") {
            auto read = co_await redis->ReadAuctionCounts();
            // Cleared first, so a failed read leaves the auctions series out instead of showing
            // the previous scrape's counts.
            counted_.reset();
            if (read.failure == repository::ReadFailure::kNone) counted_ = read.value;
          }
          co_await serve(w, r);
        });
  }
}

boost::asio::awaitable<platform::Error> MetricsListener::ServeMetrics(std::string addr) {
  co_return co_await platform::http::ListenAndServe(std::move(addr), router_, heads_);
}

}  // namespace velmora::metrics
