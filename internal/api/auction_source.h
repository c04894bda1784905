#pragma once

// Where the read API reads auctions from: the engine's own map in memory mode, the shared
// store in Redis mode. Both give the stored record texts, so both answer with the same bytes.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/repository/stored_auction.h"

namespace velmora::engine {
class Velmora;
}
namespace velmora::repository {
class RedisRepository;
}

namespace velmora::api {

class AuctionSource {
 public:
  virtual ~AuctionSource() = default;
  // The stored text of the auction; null when there is no such auction.
  virtual boost::asio::awaitable<repository::ReadResult<std::shared_ptr<const std::string>>> Find(
      std::string_view auctionID) = 0;
  // At most `limit` live auctions, soonest end first, with the store's clock.
  virtual boost::asio::awaitable<repository::ReadResult<repository::LiveAuctions>> Live(
      std::size_t limit) = 0;
};

std::shared_ptr<AuctionSource> NewMemorySource(std::shared_ptr<engine::Velmora> engine);
std::shared_ptr<AuctionSource> NewRedisSource(std::shared_ptr<repository::RedisRepository> redis);

}  // namespace velmora::api
