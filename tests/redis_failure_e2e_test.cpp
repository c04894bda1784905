// Instances on one Redis against the failures a shared store meets in service: a connection
// that dies without a word, one that ends with a bid's answer on the way, a Redis that is
// full or read-only, and a load balancer asking whether an instance can decide bids.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::FreePort;
using velmora::testing::HttpGet;
using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::StartOnRedis;
using velmora::testing::TcpProxy;
using velmora::testing::WaitForCount;
using velmora::testing::WsClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two failure replies a client may get instead of an update; the tests compare them whole, so
// any other text counts as a wrong answer.
const std::string kUnavailable = "error: auction store unavailable";
const std::string kTimedOut = "error: auction store timed out";

// Ids go in between quotes without escaping, so callers pass plain ids only; BidText("h", "ann",
// 1100) gives {"auction_id":"h","user_id":"ann","amount":1100}.
std::string BidText(const std::string& auction, const std::string& user, int amount) {
  return R"({"auction_id":")" + auction + R"(","user_id":")" + user + R"(","amount":)" +
         std::to_string(amount) + "}";
}

// Checks the fixed start, the user, amount and timestamp key in the middle, and the fixed end; the
// auction id and the timestamp value are not compared, so any auction's update for that user and
// amount matches.
bool IsUpdateOf(const std::string& text, const std::string& user, int amount) {
  return text.starts_with(R"({"data":{"auction_id":")") &&
         text.find(R"(","user_id":")" + user + R"(","amount":)" + std::to_string(amount) +
                   R"(,"timestamp":)") != std::string::npos &&
         text.ends_with(R"(},"type":"BID_UPDATE"})");
}

// EXPECT rather than ASSERT: a failed upgrade is recorded, but the client is still returned and
// the test goes on.
std::unique_ptr<WsClient> Connect(const RunningServer& server) {
  auto client = std::make_unique<WsClient>(server.port);
  EXPECT_TRUE(client->Upgrade()) << client->Response();
  return client;
}

std::string Next(WsClient& client, std::chrono::milliseconds wait = 5s) {
  auto frame = client.ReadNonPing(wait, true);
  // "(nothing)" lets equality checks fail with a readable message instead of an empty optional.
  return frame ? frame->payload : "(nothing)";
}

// The answer to a bid is taken to be the very next non-ping frame on this client.
std::string Ask(WsClient& client, const std::string& message) {
  client.SendText(message);
  return Next(client);
}

// Skips up to 100 frames that are not the wanted update, such as replies or other users' updates,
// and gives up at the first 5 s wait that yields nothing.
bool ReadUntilUpdate(WsClient& client, const std::string& user, int amount) {
  for (int i = 0; i < 100; ++i) {
    auto frame = client.ReadNonPing(5s, true);
    if (!frame) return false;
    if (IsUpdateOf(frame->payload, user, amount)) return true;
  }
  return false;
}

// Asks `/ready` until it answers `status`, for at most `timeout`; gives the last answer.
std::pair<int, std::string> WaitForReady(int port, int status, std::chrono::seconds timeout) {
  // One request is always made, even with a zero timeout; the last answer is returned so a failed
  // check shows what the endpoint actually said.
  auto deadline = Clock::now() + timeout;
  auto answer = HttpGet(port, "/ready");
  while (answer.first != status && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    answer = HttpGet(port, "/ready");
  }
  return answer;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(RedisConnectionTest, ASilentConnectionIsGivenUpAndBidsAreDecidedOnANewOne) {
  RedisServer redis;
  TcpProxy proxy(redis.Port());
  auto instance = StartOnRedis(proxy.Address());
  auto& log = instance->process;
  auto client = Connect(*instance);
  ASSERT_TRUE(IsUpdateOf(Ask(*client, BidText("h", "ann", 1100)), "ann", 1100));

  // Nothing in flight when the path goes dead: the silence itself gives it away.
  proxy.BlackHole();
  // Right after start the log holds two such lines (the refusal tests check for 2), so a count of
  // 4 means two connects were made again after the path went silent.
  ASSERT_TRUE(WaitForCount(log, "Redis: connected to ", 4, 20s)) << log.Stderr();
  EXPECT_GE(log.CountLines("Redis: no reply to PING in time"), 1) << log.Stderr();
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("h", "ann", 1200)), "ann", 1200));

  // A bid in flight: it times out, and the PING after it finds the connection dead. Bids
  // sent meanwhile are told the store timed out or is unavailable, never a wrong answer.
  proxy.BlackHole();
  const auto deadAt = Clock::now();
  // This bid is sent into the dead path, so its reply can only be the timeout.
  EXPECT_EQ(Ask(*client, BidText("h", "bob", 1300)), kTimedOut);
  bool decided = false;
  int amount = 1400;
  // Amounts rise by one from 1400, so each try outbids the 1200 already accepted; the loop ends at
  // the first update, after 100 tries, or 20 s after the path died.
  for (; amount < 1500 && !decided && Clock::now() < deadAt + 20s; ++amount) {
    std::string reply = Ask(*client, BidText("h", "bob", amount));
    decided = IsUpdateOf(reply, "bob", amount);
    if (!decided) {
      ASSERT_TRUE(reply == kTimedOut || reply == kUnavailable) << reply;
      // An unavailable reply is sleep-limited to 50 ms apart so the loop does not burn through its
      // amounts while no connection exists.
      if (reply == kUnavailable) std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(decided) << log.Stderr();
  // The recovery time is printed for information only; nothing asserts on it.
  std::cout << "dead connection to the next bid decided: " << Seconds(Clock::now() - deadAt)
            << " s\n";
  // At least one connect more than the 4 seen after the first silence.
  EXPECT_GE(log.CountLines("Redis: connected to "), 5);
}

TEST(RedisConnectionTest, ABidWhoseAnswerIsLostWithTheConnectionIsToldItMayHaveBeenDecided) {
  RedisServer redis;
  TcpProxy proxy(redis.Port());
  const int metricsPort = FreePort();
  auto instance =
      StartOnRedis(proxy.Address(), {"-metrics-addr", "127.0.0.1:" + std::to_string(metricsPort)});
  auto bidder = Connect(*instance);
  auto watcher = Connect(*instance);
  ASSERT_TRUE(IsUpdateOf(Ask(*bidder, BidText("u", "ann", 1100)), "ann", 1100));
  ASSERT_TRUE(ReadUntilUpdate(*watcher, "ann", 1100));

  // Redis decides the bid, and its answer is lost with the connection.
  proxy.BlackHole(/*repliesOnly=*/true);
  bidder->SendText(BidText("u", "bob", 1200));
  auto deadline = Clock::now() + 2s;
  // Reads Redis directly for up to 2 s until the stored auction names bob, so the connection is
  // cut only after Redis has applied the bid.
  while (redis.Get("auction:u").find(R"("highest_bidder":"bob")") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(redis.Get("auction:u").find(R"("highest_bidder":"bob")"), std::string::npos);
  proxy.Cut();

  // The bidder is told the store timed out even though Redis took the bid.
  EXPECT_EQ(Next(*bidder), kTimedOut);
  // The update still comes, once the feed reads again.
  EXPECT_TRUE(ReadUntilUpdate(*bidder, "bob", 1200));
  EXPECT_TRUE(ReadUntilUpdate(*watcher, "bob", 1200));
  auto metrics = HttpGet(metricsPort, "/metrics");
  // The trailing newline keeps a count of 1 from matching 10 or 11; the lost answer is counted as
  // unanswered and not as unavailable.
  EXPECT_NE(metrics.second.find("velmora_bids_total{result=\"store_unanswered\"} 1\n"),
            std::string::npos)
      << metrics.second;
  EXPECT_NE(metrics.second.find("velmora_bids_total{result=\"store_unavailable\"} 0\n"),
            std::string::npos)
      << metrics.second;
}

TEST(RedisRefusalTest, AFullRedisFailsEachBidAloneAndKeepsTheConnection) {
  // With noeviction, reaching maxmemory makes writes fail instead of dropping keys.
  RedisServer redis(false, {"--maxmemory-policy", "noeviction"});
  auto instance = StartOnRedis(redis);
  auto& log = instance->process;
  auto client = Connect(*instance);
  ASSERT_TRUE(IsUpdateOf(Ask(*client, BidText("m", "ann", 1100)), "ann", 1100));

  // A one-byte limit puts the server over it at once, so every write is refused.
  redis.Command({"CONFIG", "SET", "maxmemory", "1"});
  const auto fullAt = Clock::now();
  // Even 900, below the standing 1100, gets kUnavailable rather than a too-low answer.
  for (int amount : {1200, 900, 1300, 1400}) {
    EXPECT_EQ(Ask(*client, BidText("m", "bob", amount)), kUnavailable) << amount;
  }
  const double seconds = Seconds(Clock::now() - fullAt);
  const int named = log.CountLines("Redis: OOM ");
  EXPECT_GE(named, 1) << log.Stderr();
  // The OOM line is rate-limited: with 2.5 s elapsed, at most 3 lines pass.
  EXPECT_LE(named, 1 + static_cast<int>(seconds)) << "at most once a second";

  // A full server keeps an instance from no connection: the function it would load is there.
  auto second = StartOnRedis(redis);
  // This is still the first instance's log; 2 means it did not reconnect while the second instance
  // started.
  EXPECT_EQ(log.CountLines("Redis: connected to "), 2) << log.Stderr();

  // A maxmemory of 0 removes the limit; the next bid is decided on the same connection.
  redis.Command({"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("m", "bob", 1500)), "bob", 1500));
  EXPECT_EQ(log.CountLines("Redis: connected to "), 2) << "no reconnection";
  // A noeviction server is never warned about.
  EXPECT_EQ(log.CountLines("maxmemory-policy"), 0);
}

// Each case has its own server; the warning, matched with its trailing semicolon, must appear
// exactly once for an evicting policy and never for noeviction.
TEST(RedisRefusalTest, AServerThatMayEvictKeysIsNamedAtConnect) {
  struct Case {
    std::string policy;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"noeviction", false}, {"allkeys-lru", true}, {"volatile-ttl", true}};
  for (const auto& c : cases) {
    RedisServer redis(false, {"--maxmemory-policy", c.policy});
    auto instance = StartOnRedis(redis);
    auto client = Connect(*instance);
    EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("e", "ann", 1100)), "ann", 1100)) << c.policy;
    EXPECT_EQ(instance->process.CountLines("Redis: maxmemory-policy is " + c.policy + ";"),
              c.warned ? 1 : 0)
        << instance->process.Stderr();
  }
}

TEST(RedisRefusalTest, AReplicaRefusesBidsWithoutReconnectingUntilItIsPromoted) {
  RedisServer master;
  auto onMaster = StartOnRedis(master);  // loads the function, which the replica copies
  RedisServer replica(false, {"--replicaof", "127.0.0.1", std::to_string(master.Port())});
  auto deadline = Clock::now() + 10s;
  // Waits up to 10 s for replication to bring the function over, so the instance on the replica
  // finds it already loaded.
  while (replica.Command({"FUNCTION", "LIST"}).elements.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }

  auto instance = StartOnRedis(replica);
  auto& log = instance->process;
  // The replica's instance reports not ready with the reason, while the master's reports ready.
  EXPECT_EQ(HttpGet(instance->port, "/ready"),
            std::make_pair(503, std::string("redis: read-only replica")));
  EXPECT_EQ(HttpGet(onMaster->port, "/ready"), std::make_pair(200, std::string("ready")));
  auto client = Connect(*instance);
  EXPECT_EQ(Ask(*client, BidText("r", "ann", 1100)), kUnavailable);
  EXPECT_EQ(Ask(*client, BidText("r", "ann", 1200)), kUnavailable);
  EXPECT_GE(log.CountLines("Redis: READONLY "), 1) << log.Stderr();
  // Both refusals came over the first connections: still 2 connects, no reconnection.
  EXPECT_EQ(log.CountLines("Redis: connected to "), 2) << log.Stderr();

  // Promoting the replica makes it writable; readiness is then polled for up to 20 s.
  replica.Command({"REPLICAOF", "NO", "ONE"});
  EXPECT_EQ(WaitForReady(instance->port, 200, 20s), std::make_pair(200, std::string("ready")))
      << log.Stderr();
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("r", "ann", 1300)), "ann", 1300));
}

TEST(RedisReadinessTest, ReadyOnlyWhileItCanDecideBids) {
  {
    // A server started without store flags has no /ready path; the block stops it before the Redis
    // part.
    RunningServer memory;
    EXPECT_EQ(HttpGet(memory.port, "/ready").first, 404) << "no such path in memory mode";
  }
  RedisServer redis;
  // Redis is killed before the instance starts, so its first dial fails and is logged.
  redis.Kill();
  RunningServer instance({"-store", "redis", "-redis", redis.Address()});
  ASSERT_TRUE(instance.process.WaitForLine("Redis: dial tcp"));
  EXPECT_EQ(HttpGet(instance.port, "/ready"),
            std::make_pair(503, std::string("redis: connecting")));
  // /health answers 200 even while /ready says 503.
  EXPECT_EQ(HttpGet(instance.port, "/health").first, 200);

  redis.Start();
  EXPECT_EQ(WaitForReady(instance.port, 200, 15s), std::make_pair(200, std::string("ready")));
  // Killing Redis again turns readiness back to connecting within 15 s.
  redis.Kill();
  EXPECT_EQ(WaitForReady(instance.port, 503, 15s),
            std::make_pair(503, std::string("redis: connecting")));
}

}  // namespace
