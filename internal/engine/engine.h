#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/engine/end_index.h"
#include "internal/engine/messages.h"
#include "internal/hub/hub.h"
#include "internal/hub/message_handler.h"
#include "internal/repository/memory.h"
#include "internal/repository/redis.h"
#include "internal/repository/stored_auction.h"
#include "platform/async_mutex.h"
#include "platform/error.h"
#include "platform/keyed_hash.h"

namespace velmora::engine {

// Wall-clock time in whole seconds since 1970, the fraction dropped.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemClock();

constexpr double openingPrice = 1000;
constexpr std::int64_t auctionLifetime = 3600;  // seconds
constexpr std::size_t defaultMaxAuctions = 1000000;

struct Options {
  // Auctions kept at most. A bid for a new id beyond this removes the auction that ended
  // first; it is refused only when every auction kept is still live.
  std::size_t maxAuctions = defaultMaxAuctions;
  Clock clock = SystemClock;
  // When set, bids are decided by the group's shared store in Redis instead of here, and
  // their updates reach the hub through that store's feed.
  std::shared_ptr<repository::RedisRepository> redis;
  // How long an ended auction is kept after its end; zero keeps it until its slot is needed.
  std::chrono::seconds auctionRetention{0};
};

using repository::AuctionCounts;

// The bid processor: decides every bid under one lock, records the state in the store
// and announces accepted bids through the hub.
class Velmora : public hub::MessageHandler {
 public:
  Velmora(std::shared_ptr<hub::Hub> h, std::shared_ptr<repository::MemoryRepository> r,
          Options options);

  boost::asio::awaitable<platform::Error> ProcessBid(std::string payload) override;
  // In Redis, where each decision is one call on the one connection for bids, written
  // before the decision first waits: Redis runs the calls in the order they were written,
  // which is the order the decisions started. In memory, bids are decided one at a time.
  bool DecisionsOverlap() const override { return options.redis != nullptr; }

  // Reads for the memory store; none of them opens an auction, and none waits.
  // The stored text of a kept auction, or null.
  std::shared_ptr<const std::string> StoredText(std::string_view auctionID);
  // At most `limit` live auctions, soonest end first.
  repository::LiveAuctions Live(std::size_t limit);
  AuctionCounts Counts();

 private:
  // The auction for `auctionID`, opened if the id is new; nullptr when the bound is reached
  // and no auction has ended to make room.
  repository::AuctionState* findOrOpen(const std::string& auctionID);
  // Removes the auctions whose retention has run out at `now`.
  void removeExpired(std::int64_t now);
  // Removes the auction that ended first, if it ended before `now`; false when none has.
  bool removeOldestEnded(std::int64_t now);
  void remove(std::string_view auctionID);
  void save(const std::string& auctionID, const repository::AuctionState& state, bool logFailure);
  boost::asio::awaitable<platform::Error> decideInRedis(const Bid& bid);
  // Counts the bid's result on the hub's metrics and gives `error`.
  platform::Error Counted(metrics::BidResult result, platform::Error error);

  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<repository::MemoryRepository> repo;
  std::unordered_map<std::string, repository::AuctionState, platform::KeyedHash> auctions;
  // Every auction of `auctions` by end time; its ids are views of that map's keys.
  EndIndex ends;
  // Held from the lookup until the hub has taken the update, across that await.
  platform::AsyncMutex mutex;
  Options options;
};

std::shared_ptr<Velmora> NewVelmora(std::shared_ptr<hub::Hub> h,
                                    std::shared_ptr<repository::MemoryRepository> r,
                                    Options options = {});

}  // namespace velmora::engine
