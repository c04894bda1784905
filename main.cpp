// Velmora: live auctions over WebSocket.

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/build_info/build_info.h"
#include "internal/demo/demo.h"
#include "internal/engine/engine.h"
#include "internal/hub/client.h"
#include "internal/hub/hub.h"
#include "internal/metrics/listener.h"
#include "internal/metrics/metrics.h"
#include "internal/repository/memory.h"
#include "internal/repository/redis.h"
#include "platform/http/head_budget.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/websocket/close_observer.h"
#include "settings.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

// Every connection is a descriptor: allow as many as the system lets this process have.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void WriteAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Starts the hub's loop, which runs for the life of the process, and with a shared store
// the feed that hands the group's updates to it.
void backgroundTasks(asio::io_context& context, std::shared_ptr<velmora::hub::Hub> wsHub,
                     std::shared_ptr<velmora::repository::RedisRepository> redisRepo) {
  asio::co_spawn(
      context, [wsHub]() { return wsHub->Run(); }, asio::detached);
  if (!redisRepo) return;
  auto deliver = [wsHub](velmora::hub::Message update) -> asio::awaitable<void> {
    co_await wsHub->Broadcast.Send(std::move(update));
  };
  asio::co_spawn(context, redisRepo->FollowUpdates(deliver), asio::detached);
}

asio::awaitable<void> Health(http::ResponseWriter& writer, const http::Request&) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(200);
  writer.Write("Velmora Online");
  co_return;
}

// With a shared store: whether this instance can decide bids now, for a load balancer.
asio::awaitable<void> Ready(std::shared_ptr<velmora::repository::RedisRepository> store,
                            http::ResponseWriter& writer) {
  std::string reason = store->NotReady();
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(reason.empty() ? 200 : 503);
  writer.Write(reason.empty() ? "ready" : reason);
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  // One processor: this thread alone runs every task.
  asio::io_context context(1);
  RaiseOpenFilesLimit();
  // A peer that has gone must not end the process when it is written to.
  std::signal(SIGPIPE, SIG_IGN);

  velmora::SettingsOutcome parsed =
      velmora::ParseSettings(std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    WriteAll(STDERR_FILENO, parsed.output);
    return *parsed.exitStatus;
  }
  const velmora::Settings& settings = parsed.settings;
  if (settings.version) {
    WriteAll(STDOUT_FILENO, velmora::build_info::VersionLine() + "\n");
    return 0;
  }

  auto wsHub = velmora::hub::NewHub();
  auto memoryRepo = velmora::repository::NewMemoryRepository();
  velmora::engine::Options engineOptions;
  engineOptions.maxAuctions = static_cast<std::size_t>(settings.maxAuctions);
  // End times are whole seconds: a retention with a fraction is served to the next second.
  engineOptions.auctionRetention =
      std::chrono::ceil<std::chrono::seconds>(settings.auctionRetention);
  if (settings.store == "redis") {
    engineOptions.redis = velmora::repository::NewRedisRepository(
        context.get_executor(), settings.redis,
        {.maxAuctions = engineOptions.maxAuctions,
         .openingPrice = velmora::engine::openingPrice,
         .auctionLifetime = velmora::engine::auctionLifetime,
         .auctionRetention = engineOptions.auctionRetention.count(),
         .tls = settings.redisTls});
  }
  auto processor = velmora::engine::NewVelmora(wsHub, memoryRepo, engineOptions);
  backgroundTasks(context, wsHub, engineOptions.redis);
  velmora::hub::SetAllowedOrigins(settings.origins);
  http::SetMaxHeadMemory(static_cast<std::size_t>(settings.maxHeadMemory));

  http::HandleFunc("/ws", [wsHub, processor](http::ResponseWriter& w, const http::Request& r) {
    return velmora::hub::ServeWs(wsHub, w, r, processor);
  });
  http::HandleFunc("/health", Health);
  if (auto store = engineOptions.redis) {
    http::HandleFunc("/ready", [store](http::ResponseWriter& w, const http::Request&) {
      return Ready(store, w);
    });
  }
  if (settings.demo) http::HandleFunc("/", velmora::demo::ServePage);
  if (settings.api) {
    velmora::api::Register(http::DefaultRouter(),
                           engineOptions.redis ? velmora::api::NewRedisSource(engineOptions.redis)
                                               : velmora::api::NewMemorySource(processor),
                           settings.origins);
  }

  platform::log::Print("Starting Velmora on " + settings.addr);
  if (engineOptions.redis) engineOptions.redis->Start();
  // Either listener failing ends the process alike.
  auto listenFailed = [](std::exception_ptr failure, platform::Error error) {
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
  };
  // Counted on the service address only: the metrics listener's own answers are not.
  static const http::ServerEvents serviceEvents{
      .answered = [](int status) { velmora::metrics::service.CountHttpAnswer(status); },
      .acceptBackedOff = [] { velmora::metrics::service.acceptBackoffs.Inc(); },
  };
  platform::websocket::SetCloseObserver([](int code, platform::websocket::CloseDirection way) {
    velmora::metrics::service.CountWebSocketClose(
        code, way == platform::websocket::CloseDirection::kSent
                  ? velmora::metrics::CloseDirection::kSent
                  : velmora::metrics::CloseDirection::kReceived);
  });
  asio::co_spawn(context,
                 http::ListenAndServe(settings.addr, http::DefaultRouter(), &serviceEvents),
                 listenFailed);
  if (!settings.metricsAddr.empty()) {
    asio::co_spawn(context,
                   velmora::metrics::ServeMetrics(settings.metricsAddr, wsHub, processor,
                                                  engineOptions.maxAuctions, engineOptions.redis),
                   listenFailed);
  }
  context.run();
  return 1;
}
