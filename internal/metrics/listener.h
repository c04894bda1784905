#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/engine/engine.h"
#include "internal/hub/hub.h"
#include "internal/repository/redis.h"
#include "platform/error.h"

namespace velmora::metrics {

// Serves the service's metrics and the process's at /metrics on `addr`, on a listener and
// router of their own, until listening fails; gives that error. `redis` is null in memory
// mode, and the auctions are then counted from `engine`'s index. Called once.
boost::asio::awaitable<platform::Error> ServeMetrics(
    std::string addr, std::shared_ptr<hub::Hub> hub, std::shared_ptr<engine::Velmora> engine,
    std::size_t maxAuctions, std::shared_ptr<repository::RedisRepository> redis);

}  // namespace velmora::metrics
