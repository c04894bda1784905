#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/engine/engine.h"
#include "internal/hub/hub.h"
#include "internal/metrics/listener.h"
#include "internal/metrics/metrics.h"
#include "internal/repository/memory.h"
#include "internal/repository/redis.h"
#include "platform/http/head_budget.h"
#include "platform/http/router.h"
#include "platform/http/server_events.h"
#include "platform/websocket/handshake.h"
#include "settings.h"

namespace velmora {

// The service: every part it is made of, built from the settings and owned here, each
// handed what it needs. Nothing of it is process-wide: two services could run in one
// process, each on its own thread.
class Service {
 public:
  // Builds the parts and the routes; nothing runs until Run.
  explicit Service(const Settings& settings);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the hub, the store's feed and the listeners, and runs every task on this thread
  // until none is left. A listener that fails ends the process.
  void Run();

 private:
  void addRoutes(const Settings& settings);
  void backgroundTasks();

  // One processor: the thread that calls Run alone runs every task. Destroyed first, as
  // its tasks refer to the parts below.
  std::optional<boost::asio::io_context> context_;
  metrics::ServiceMetrics metrics_;
  metrics::CloseCounter closes_{metrics_};
  platform::http::HeadBudget heads_;
  // The /ws endpoint's settings, shared by every connection.
  platform::websocket::Upgrader upgrader;
  std::shared_ptr<hub::Hub> wsHub;
  std::shared_ptr<repository::MemoryRepository> memoryRepo;
  engine::Options engineOptions;
  std::shared_ptr<engine::Velmora> processor;
  platform::http::Router router_;
  // Counted on the service address only: the metrics listener's own answers are not.
  platform::http::ServerEvents serviceEvents_;
  std::string addr_;
  std::string metricsAddr_;
  std::unique_ptr<metrics::MetricsListener> metricsListener_;  // with -metrics-addr
};

}  // namespace velmora
