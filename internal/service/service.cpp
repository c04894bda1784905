/*
 * Builds one process of the auction service on a single io_context: a websocket hub, an in-memory
 * repository and, when the store setting is "redis", a shared Redis repository that the engine,
 * the read API, the readiness route and the metrics listener all share. The constructor only wires
 * the parts and routes together. Run spawns the hub loop, the update feed, the HTTP listener and
 * the optional metrics listener, then runs the context on the calling thread. The destructor tears
 * the context down before any other member.
 */
#include "internal/service/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>

#include "internal/api/api.h"
#include "internal/demo/demo.h"
#include "internal/hub/client.h"
#include "platform/http/server.h"
#include "platform/log.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> Health(http::ResponseWriter& writer, const http::Request&) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(200);
  writer.Write("Velmora Online");
  co_return;
}

// With a shared store: whether this instance can decide bids now, for a load balancer.
asio::awaitable<void> Ready(std::shared_ptr<repository::RedisRepository> store,
                            http::ResponseWriter& writer) {
  // An empty reason means ready. Any reason gives 503 with the reason as body, so a load balancer
  // skips this instance while it connects, sits on a replica or has not yet positioned its feed.
  std::string reason = store->NotReady();
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(reason.empty() ? 200 : 503);
  writer.Write(reason.empty() ? "ready" : reason);
  co_return;
}

// Either listener failing ends the process alike.
void ListenFailed(std::exception_ptr failure, platform::Error error) {
  // An exception thrown by the listener coroutine is reported instead of the error it returned.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      platform::log::Fatal(std::string("ListenAndServe: ") + e.what());
    } catch (...) {
      platform::log::Fatal("ListenAndServe: unknown failure");
    }
  }
  platform::log::Fatal("ListenAndServe: " + error.Message());
}

}  // namespace

Service::Service(const Settings& settings)
    : context_(std::in_place, 1),
      heads_(static_cast<std::size_t>(settings.maxHeadMemory)),
      upgrader{.allowedOrigins = settings.origins, .closeObserver = &closes_},
      wsHub(hub::NewHub(metrics_)),
      memoryRepo(repository::NewMemoryRepository()),
      serviceEvents_{
          .answered = [this](int status) { metrics_.CountHttpAnswer(status); },
          .acceptBackedOff = [this] { metrics_.acceptBackoffs.Inc(); },
      },
      addr_(settings.addr),
      metricsAddr_(settings.metricsAddr) {
  engineOptions.maxAuctions = static_cast<std::size_t>(settings.maxAuctions);
  // End times are whole seconds: a retention with a fraction is served to the next second.
  engineOptions.auctionRetention =
      std::chrono::ceil<std::chrono::seconds>(settings.auctionRetention);
  if (settings.store == "redis") {
    // callTimeout and streamLength keep their RedisOptions defaults (2 s and about 100000
    // entries). Only the auction limits, retention and TLS come from settings.
    engineOptions.redis =
        repository::NewRedisRepository(context_->get_executor(), settings.redis,
                                       {.maxAuctions = engineOptions.maxAuctions,
                                        .openingPrice = engine::openingPrice,
                                        .auctionLifetime = engine::auctionLifetime,
                                        .auctionRetention = engineOptions.auctionRetention.count(),
                                        .tls = settings.redisTls},
                                       metrics_);
  }
  processor = engine::NewVelmora(wsHub, memoryRepo, engineOptions);
  addRoutes(settings);
  if (!metricsAddr_.empty()) {
    // Without a metrics address there is no listener, and Run skips it.
    metricsListener_ = std::make_unique<metrics::MetricsListener>(
        metrics_, heads_, wsHub, processor, engineOptions.maxAuctions, engineOptions.redis);
  }
}

// The tasks go before the parts they refer to.
Service::~Service() {
  // Destroying the io_context destroys the unfinished coroutine frames, which refer to the hub,
  // router and repositories. Doing it here, in the body, runs that before any member is destroyed.
  context_.reset();
}

void Service::addRoutes(const Settings& settings) {
  router_.Handle("/ws", [this](http::ResponseWriter& w, const http::Request& r) {
    return hub::ServeWs(upgrader, wsHub, w, r, processor);
  });
  router_.Handle("/health", Health);
  // The handler holds its own copy of the shared pointer, so the repository lives as long as the
  // route.
  if (auto store = engineOptions.redis) {
    router_.Handle("/ready", [store](http::ResponseWriter& w, const http::Request&) {
      return Ready(store, w);
    });
  }
  if (settings.demo) router_.Handle("/", demo::ServePage);
  if (settings.api) {
    // With a shared store the API reads from Redis, so every instance answers alike. Otherwise it
    // reads this process's engine.
    api::Register(router_,
                  engineOptions.redis ? api::NewRedisSource(engineOptions.redis)
                                      : api::NewMemorySource(processor),
                  settings.origins);
  }
}

// The hub's loop, which runs for the life of the service, and with a shared store the feed
// that hands the group's updates to it.
void Service::backgroundTasks() {
  asio::co_spawn(
      *context_, [wsHub = wsHub]() { return wsHub->Run(); }, asio::detached);
  if (!engineOptions.redis) return;
  // The feed awaits each send before it reads the next entry, so updates reach the hub in stream
  // order.
  auto deliver = [wsHub = wsHub](hub::Message update) -> asio::awaitable<void> {
    co_await wsHub->Broadcast.Send(std::move(update));
  };
  asio::co_spawn(*context_, engineOptions.redis->FollowUpdates(deliver), asio::detached);
}

void Service::Run() {
  // co_spawn only queues work: nothing spawned here or below runs until run() starts on this
  // thread.
  backgroundTasks();
  platform::log::Print("Starting Velmora on " + addr_);
  if (engineOptions.redis) engineOptions.redis->Start();
  asio::co_spawn(*context_, http::ListenAndServe(addr_, router_, heads_, &serviceEvents_),
                 ListenFailed);
  if (metricsListener_) {
    asio::co_spawn(*context_, metricsListener_->ServeMetrics(metricsAddr_), ListenFailed);
  }
  context_->run();
}

}  // namespace velmora
