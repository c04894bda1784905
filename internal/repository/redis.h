#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.h"
#include "internal/repository/redis_prepare.h"
#include "internal/repository/stored_auction.h"
#include "platform/log_throttle.h"
#include "platform/redis/address.h"
#include "platform/redis/client.h"

namespace platform::redis {
class Sentinel;
}

namespace velmora::repository {

// The keys beside each auction's "auction:<id>"; none of them starts with "auction:".
// The index holds every auction's id scored by its end time; the epoch names the stream's
// current life (see bid.lua).
inline constexpr std::string_view auctionEndsKey = "auctions:ends";
inline constexpr std::string_view updateStreamKey = "auctions:updates";
inline constexpr std::string_view updateEpochKey = "auctions:epoch";

// The bid function (bid.lua) as built into the binary, and its versioned name.
extern const std::string_view bidFunctionName;
extern const std::string_view bidFunctionSource;

struct RedisOptions {
  std::size_t maxAuctions = 1000000;
  // How a new auction starts: its price, and its life in seconds from its first bid.
  double openingPrice = 1000;
  std::int64_t auctionLifetime = 3600;
  // Seconds an auction's record is kept after its end; 0 keeps it until its slot is needed.
  std::int64_t auctionRetention = 0;
  // How long a bid waits for its decision before it is told the store timed out.
  std::chrono::steady_clock::duration callTimeout = std::chrono::seconds(2);
  // Updates the stream keeps, approximately; older ones are trimmed.
  std::size_t streamLength = 100000;
  // With a rediss:// address: the TLS context both connections are made through.
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
};

// What the shared store decided about a bid, or why it could not decide.
struct Decision {
  enum class Verdict {
    kAccepted,
    kClosed,
    kEnded,
    kTooLow,
    kLimitReached,
    kUnavailable,  // not decided: the call never went out, or the store refused it
    kTimedOut,     // no answer in time: it may still be decided
    kUnanswered    // sent, and the connection ended before the answer: it may have been decided
  };
  Verdict verdict = Verdict::kUnavailable;
  double currentPrice = 0;  // with kTooLow
};

using Message = std::shared_ptr<const std::string>;

// Auction state shared by any number of instances through one Redis: every bid is decided
// by one call of a Redis function, and every accepted bid's update goes to one stream that
// every instance follows. Calls share one pipelined connection; the feed has its own.
class RedisRepository {
 public:
  // Counts its calls' round trips and the feed's lag on `metrics`, which outlives it.
  RedisRepository(boost::asio::any_io_executor executor, platform::redis::Address address,
                  RedisOptions options, metrics::ServiceMetrics& metrics);

  // Connects, and keeps connecting; returns at once.
  void Start();

  // Decides a bid on `auctionID`. When it is accepted, `updateBefore`, the decision's time
  // in seconds and `updateAfter` make the text that goes to the stream.
  boost::asio::awaitable<Decision> DecideBid(std::string_view auctionID, std::string_view userID,
                                             double amount, std::string_view updateBefore,
                                             std::string_view updateAfter);

  // Hands every update of the group to `deliver`, in stream order; never returns.
  boost::asio::awaitable<void> FollowUpdates(
      std::function<boost::asio::awaitable<void>(Message)> deliver);

  // Whether the feed has taken its place in the stream: until then no bid is decided, since
  // its update might be written where the feed will not read.
  bool FeedPositioned() const { return feedPositioned_; }

  // Why this instance cannot decide bids now, as one line ("redis: connecting"); empty
  // when it can: both connections up, the bid function loaded on a master and the feed in
  // its place.
  std::string NotReady() const;

  // Reads for the read API (redis_read.cpp), with plain commands on the bids connection;
  // none of them opens an auction. The stored text of an auction, or null:
  boost::asio::awaitable<ReadResult<std::shared_ptr<const std::string>>> ReadAuction(
      std::string_view auctionID);
  // At most `limit` live auctions, soonest end first, with Redis's clock:
  boost::asio::awaitable<ReadResult<LiveAuctions>> ReadLiveAuctions(std::size_t limit);
  // How many auctions the index holds whose end time has not passed, and has:
  boost::asio::awaitable<ReadResult<AuctionCounts>> ReadAuctionCounts();

  // Its two connections, the bids' and the update feed's, for watching their state.
  std::shared_ptr<const platform::redis::Client> BidsClient() const { return calls_; }
  std::shared_ptr<const platform::redis::Client> FeedClient() const { return feed_; }

 private:
  // A refusal by the server (full, read-only, ...) fails its bid alone.
  Decision refused(const platform::redis::Reply& error);
  // While the server is a replica, asks now and then whether it has become a master.
  boost::asio::awaitable<void> watchRole();

  std::shared_ptr<platform::redis::Client> calls_;
  std::shared_ptr<platform::redis::Client> feed_;
  std::shared_ptr<platform::redis::Sentinel> sentinel_;  // with a sentinel address
  RedisOptions options_;
  metrics::ServiceMetrics& metrics_;
  bool feedPositioned_ = false;
  // Shared with the bids connection's preparation, which the client may run after we go.
  std::shared_ptr<ServerState> server_ = std::make_shared<ServerState>();
  platform::log::Throttle refusals_{std::chrono::seconds(1)};
};

std::shared_ptr<RedisRepository> NewRedisRepository(boost::asio::any_io_executor executor,
                                                    platform::redis::Address address,
                                                    RedisOptions options,
                                                    metrics::ServiceMetrics& metrics);

}  // namespace velmora::repository
