/*
 * Provides the two AuctionSource implementations behind the factory functions: one reads the
 * engine's in-memory state directly, and the other forwards to the Redis repository. The API
 * routes hold only the base pointer, so they await Find and Live the same way in either mode. The
 * memory source completes without suspending. The Redis source hands back the repository's own
 * awaitable, so store failures arrive in the ReadResult it produces.
 */
#include "internal/api/auction_source.h"

#include <utility>

#include "internal/engine/engine.h"
#include "internal/repository/redis.h"

namespace velmora::api {

namespace asio = boost::asio;
using repository::LiveAuctions;
using repository::ReadResult;
using Text = std::shared_ptr<const std::string>;

namespace {

// Everything runs on one thread, so the engine's map and index are read here in one go,
// with no await in between, and never change under the reader.
class MemorySource final : public AuctionSource {
 public:
  explicit MemorySource(std::shared_ptr<engine::Velmora> engine) : engine_(std::move(engine)) {}

  asio::awaitable<ReadResult<Text>> Find(std::string_view auctionID) override {
    // No await precedes the read, so the engine's map and index are read in a single step, as the
    // class comment requires.
    co_return ReadResult<Text>{engine_->StoredText(auctionID)};
  }
  asio::awaitable<ReadResult<LiveAuctions>> Live(std::size_t limit) override {
    // Live sweeps expired auctions and reads the clock once, inside the engine.
    co_return ReadResult<LiveAuctions>{engine_->Live(limit)};
  }

 private:
  std::shared_ptr<engine::Velmora> engine_;
};

class RedisSource final : public AuctionSource {
 public:
  explicit RedisSource(std::shared_ptr<repository::RedisRepository> redis)
      : redis_(std::move(redis)) {}

  // Not a coroutine: the repository's awaitable is returned as is, so timeouts and unavailability
  // come from the store read itself.
  asio::awaitable<ReadResult<Text>> Find(std::string_view auctionID) override {
    return redis_->ReadAuction(auctionID);
  }
  asio::awaitable<ReadResult<LiveAuctions>> Live(std::size_t limit) override {
    return redis_->ReadLiveAuctions(limit);
  }

 private:
  std::shared_ptr<repository::RedisRepository> redis_;
};

}  // namespace

// Both factories return the concrete source as the shared base pointer the routes take.
std::shared_ptr<AuctionSource> NewMemorySource(std::shared_ptr<engine::Velmora> engine) {
  return std::make_shared<MemorySource>(std::move(engine));
}

std::shared_ptr<AuctionSource> NewRedisSource(std::shared_ptr<repository::RedisRepository> redis) {
  return std::make_shared<RedisSource>(std::move(redis));
}

}  // namespace velmora::api
