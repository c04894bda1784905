// The shared store against a real redis-server: what the bid function writes and refuses,
// how auctions make room and expire, and how the feed follows a stream that was lost.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/repository/memory.h"
#include "internal/repository/redis.h"
#include "platform/json/encode.h"
#include "platform/redis/address.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"

namespace {

namespace asio = boost::asio;
using velmora::repository::AuctionState;
using velmora::repository::Decision;
using velmora::repository::RedisOptions;
using velmora::repository::RedisRepository;
using velmora::testing::LogCapture;
using velmora::testing::RedisServer;
using Verdict = Decision::Verdict;
using namespace std::chrono_literals;

std::string StoredText(double price, const std::string& bidder, std::int64_t endTime, bool active) {
  return platform::json::Encode(AuctionState{price, bidder, endTime, active}).value;
}

std::int64_t Now() {
  return std::time(nullptr);
}

// One repository on a redis-server of its own, driven from the test's thread.
class RepositoryFixture {
 public:
  explicit RepositoryFixture(RedisOptions options = {}, bool follow = true) {
    auto address = platform::redis::ParseAddress(redis.Address()).value;
    repo =
        velmora::repository::NewRedisRepository(context.get_executor(), address, options, metrics);
    repo->Start();
    if (follow) Follow();
  }

  void Follow() {
    asio::co_spawn(
        context,
        repo->FollowUpdates([this](velmora::repository::Message update) -> asio::awaitable<void> {
          delivered.push_back(*update);
          co_return;
        }),
        asio::detached);
  }

  // Runs the loop until `done` holds or the time is up; tells whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context.run_for(5ms);
    }
    return true;
  }

  bool Ready() {
    return RunUntil([&] { return repo->BidsClient()->Connected() && Positioned(); });
  }
  bool Positioned() { return repo->FeedPositioned(); }

  // The update's text is "<user> <amount> @<time>", enough to tell updates apart.
  Decision Bid(const std::string& auction, const std::string& user, double amount) {
    std::optional<Decision> decision;
    const std::string before = user + " " + std::to_string(amount) + " @";
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          decision = co_await repo->DecideBid(auction, user, amount, before, "");
        },
        asio::detached);
    EXPECT_TRUE(RunUntil([&] { return decision.has_value(); })) << "no decision";
    return decision.value_or(Decision{});
  }

  // Waits until `count` updates were delivered in all.
  bool Delivered(std::size_t count) {
    return RunUntil([&] { return delivered.size() >= count; });
  }

  RedisServer redis;
  velmora::metrics::ServiceMetrics metrics;
  asio::io_context context;
  std::shared_ptr<RedisRepository> repo;
  std::vector<std::string> delivered;
};

TEST(RedisRepositoryTest, DecidesNothingBeforeTheFeedHasTakenItsPlace) {
  LogCapture log;
  RepositoryFixture store({}, /*follow=*/false);
  ASSERT_TRUE(store.RunUntil([&] { return store.repo->BidsClient()->Connected(); }));
  EXPECT_EQ(store.Bid("a", "ann", 1500).verdict, Verdict::kUnavailable);
  EXPECT_EQ(store.redis.Get("auction:a"), "") << "nothing was written";

  store.Follow();
  ASSERT_TRUE(store.RunUntil([&] { return store.Positioned(); }));
  EXPECT_EQ(store.Bid("a", "ann", 1500).verdict, Verdict::kAccepted);
  ASSERT_TRUE(store.Delivered(1));
  EXPECT_TRUE(store.delivered[0].starts_with("ann 1500")) << store.delivered[0];
}

TEST(RedisRepositoryTest, AFailedCallLeavesRedisAsItWas) {
  LogCapture log;
  RepositoryFixture store;
  ASSERT_TRUE(store.Ready());
  ASSERT_EQ(store.Bid("a", "ann", 1500).verdict, Verdict::kAccepted);
  const std::string state = store.redis.Get("auction:a");
  const auto index = store.redis.Command({"ZRANGE", "auctions:ends", "0", "-1"}).elements.size();

  // An entry with the highest id there is: the stream refuses the next append.
  store.redis.Command(
      {"XADD", "auctions:updates", "18446744073709551615-18446744073709551615", "update", "x"});
  EXPECT_EQ(store.Bid("a", "bob", 1600).verdict, Verdict::kUnavailable);
  EXPECT_EQ(store.Bid("b", "bob", 1600).verdict, Verdict::kUnavailable);
  EXPECT_EQ(store.redis.Get("auction:a"), state);
  EXPECT_EQ(store.redis.Get("auction:b"), "");
  EXPECT_EQ(store.redis.Command({"ZRANGE", "auctions:ends", "0", "-1"}).elements.size(), index);

  // Refusals write nothing that could fail, and the price they quote is the one announced.
  ASSERT_TRUE(store.Ready());
  EXPECT_EQ(store.Bid("a", "cy", 1400).currentPrice, 1500);
}

TEST(RedisRepositoryTest, EndedAuctionsMakeRoomOldestFirst) {
  LogCapture log;
  RepositoryFixture store({.maxAuctions = 3});
  ASSERT_TRUE(store.Ready());
  // Two auctions that ended (one closed), written as the function writes them, and a live one.
  store.redis.Command({"SET", "auction:old", StoredText(1200, "x", 1000, false)});
  store.redis.Command({"SET", "auction:older", StoredText(1300, "y", 900, true)});
  store.redis.Command({"ZADD", "auctions:ends", "1000", "old", "900", "older"});
  ASSERT_EQ(store.Bid("live", "ann", 1500).verdict, Verdict::kAccepted);

  EXPECT_EQ(store.Bid("new1", "ann", 1500).verdict, Verdict::kAccepted);
  EXPECT_EQ(store.redis.Get("auction:older"), "") << "the oldest end goes first";
  EXPECT_NE(store.redis.Get("auction:old"), "");
  EXPECT_EQ(store.Bid("new2", "ann", 900).verdict, Verdict::kTooLow) << "a refusal opens too";
  EXPECT_EQ(store.redis.Get("auction:old"), "");
  EXPECT_EQ(store.Bid("new3", "ann", 1500).verdict, Verdict::kLimitReached);
  EXPECT_EQ(store.redis.Command({"ZCARD", "auctions:ends"}).integer, 3);

  // A removed auction's id is new again.
  EXPECT_EQ(store.Bid("older", "ann", 1500).verdict, Verdict::kLimitReached);
  store.redis.Command({"ZADD", "auctions:ends", "1", "live"});
  EXPECT_EQ(store.Bid("older", "ann", 1500).verdict, Verdict::kAccepted);
}

TEST(RedisRepositoryTest, RecordsExpireAfterTheRetentionAndOldOnesJoinTheIndex) {
  LogCapture log;
  RepositoryFixture store({.maxAuctions = 2, .auctionRetention = 3600});
  ASSERT_TRUE(store.Ready());
  ASSERT_EQ(store.Bid("a", "ann", 1500).verdict, Verdict::kAccepted);
  const auto ttl = store.redis.Command({"TTL", "auction:a"}).integer;
  EXPECT_GT(ttl, 2 * 3600 - 10);
  EXPECT_LE(ttl, 2 * 3600);
  ASSERT_EQ(store.Bid("a", "bob", 1600).verdict, Verdict::kAccepted);
  EXPECT_GT(store.redis.Command({"TTL", "auction:a"}).integer, 2 * 3600 - 10) << "kept on update";

  // An entry whose record is past its retention leaves the index when room is counted; a
  // record from before the index joins it at its next bid.
  store.redis.Command({"ZADD", "auctions:ends", std::to_string(Now() - 7200), "gone"});
  const std::int64_t legacyEnd = Now() + 600;
  store.redis.Command({"SET", "auction:legacy", StoredText(1100, "z", legacyEnd, true)});
  EXPECT_EQ(store.Bid("legacy", "cy", 1000).verdict, Verdict::kTooLow);
  EXPECT_EQ(store.redis.Command({"ZSCORE", "auctions:ends", "legacy"}).text,
            std::to_string(legacyEnd));
  EXPECT_EQ(store.Bid("b", "cy", 1500).verdict, Verdict::kLimitReached);
  EXPECT_EQ(store.redis.Command({"ZSCORE", "auctions:ends", "gone"}).type,
            platform::redis::Reply::Type::kNil);
}

TEST(RedisRepositoryTest, TheFeedDeliversAStreamThatWasReplacedFromItsFirstEntry) {
  LogCapture log;
  RepositoryFixture store;
  ASSERT_TRUE(store.Ready());
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(store.Bid("a", "ann", 1000 + i).verdict, Verdict::kAccepted);
  ASSERT_TRUE(store.Delivered(5));

  // Lost while connected: the next accepted bids are announced.
  store.redis.Command({"FLUSHALL"});
  ASSERT_EQ(store.Bid("a", "bob", 1100).verdict, Verdict::kAccepted);
  ASSERT_EQ(store.Bid("a", "bob", 1200).verdict, Verdict::kAccepted);
  ASSERT_TRUE(store.Delivered(7)) << store.delivered.size();
  EXPECT_TRUE(store.delivered[5].starts_with("bob 1100")) << store.delivered[5];
  EXPECT_TRUE(store.delivered[6].starts_with("bob 1200")) << store.delivered[6];

  // An entry far ahead of the clock, then the stream started again on a server whose clock
  // is behind it: found on the next empty read, and delivered from its first entry.
  const std::string epoch = store.redis.Command({"HGET", "auctions:epoch", "id"}).text;
  const std::string next =
      std::to_string(std::stoi(store.redis.Command({"HGET", "auctions:epoch", "count"}).text) + 1);
  store.redis.Command(
      {"XADD", "auctions:updates", "99999999999999-0", "epoch", epoch, "n", next, "update", "far"});
  ASSERT_TRUE(store.Delivered(8));
  store.redis.Command({"FLUSHALL"});
  ASSERT_EQ(store.Bid("a", "cy", 1100).verdict, Verdict::kAccepted);
  ASSERT_EQ(store.Bid("a", "cy", 1200).verdict, Verdict::kAccepted);
  ASSERT_TRUE(store.Delivered(10)) << store.delivered.size();
  EXPECT_TRUE(store.delivered[8].starts_with("cy 1100")) << store.delivered[8];
  EXPECT_TRUE(store.delivered[9].starts_with("cy 1200")) << store.delivered[9];
  store.RunUntil([] { return false; }, 1500ms);
  EXPECT_EQ(store.delivered.size(), 10u) << "nothing twice";
  EXPECT_TRUE(log.WaitFor("Redis: update feed restarted", 2, 0s));
  EXPECT_FALSE(log.WaitFor("Redis: update feed restarted", 3, 0s)) << "once per replacement";
}

TEST(RedisRepositoryTest, AnotherVersionsFunctionIsLeftInPlace) {
  LogCapture log;
  RepositoryFixture store;
  store.redis.Command({"FUNCTION", "LOAD",
                       "#!lua name=velmora\n"
                       "redis.register_function('velmora_bid', function() return 'old' end)"});
  ASSERT_TRUE(store.Ready());
  ASSERT_EQ(store.Bid("a", "ann", 1500).verdict, Verdict::kAccepted);
  EXPECT_EQ(store.redis.Command({"FCALL", "velmora_bid", "0"}).text, "old");
  EXPECT_EQ(store.redis.Command({"FUNCTION", "LIST"}).elements.size(), 2u);
}

}  // namespace
