// Several instances on one Redis, with the real binaries: one decision per bid, one order of
// updates for every client, state that outlives instances and Redis restarts, and failures
// that reach the bidder and never the process.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/repository/memory.h"
#include "platform/json/encode.h"
#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::ServerProcess;
using velmora::testing::StartOnRedis;
using velmora::testing::TcpClient;
using velmora::testing::WaitForCount;
using velmora::testing::WsClient;
using namespace std::chrono_literals;

std::string BidText(const std::string& auction, const std::string& user,
                    const std::string& amount) {
  return R"({"auction_id":")" + auction + R"(","user_id":")" + user + R"(","amount":)" + amount +
         "}";
}

const std::regex updateForm(
    R"re(^\{"data":\{"auction_id":"([^"]*)","user_id":"([^"]*)","amount":([0-9.e+-]+),"timestamp":[0-9]+\},"type":"BID_UPDATE"\}$)re");

bool IsUpdateOf(const std::string& text, const std::string& user, const std::string& amount) {
  std::smatch m;
  return std::regex_match(text, m, updateForm) && m[2] == user && m[3] == amount;
}

std::unique_ptr<WsClient> Connect(const RunningServer& server) {
  auto client = std::make_unique<WsClient>(server.port);
  EXPECT_TRUE(client->Upgrade()) << client->Response();
  return client;
}

// The next text message after sending `message`.
std::string Ask(WsClient& client, const std::string& message, std::chrono::milliseconds wait = 5s) {
  client.SendText(message);
  auto frame = client.ReadNonPing(wait, true);
  return frame ? frame->payload : "(nothing)";
}

// Reads until the update of this user's bid of this amount, or the time runs out; every
// text seen on the way is kept.
bool ReadUntilUpdate(WsClient& client, const std::string& user, const std::string& amount,
                     std::vector<std::string>* seen = nullptr) {
  for (;;) {
    auto frame = client.ReadNonPing(5s, true);
    if (!frame) return false;
    if (seen) seen->push_back(frame->payload);
    if (IsUpdateOf(frame->payload, user, amount)) return true;
  }
}

bool HealthAnswers(int port) {
  TcpClient http(port);
  http.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string response = http.ReadAll(3s);
  return response.starts_with("HTTP/1.1 200") && response.ends_with("Velmora Online");
}

// Waits, for 15 s at most, until the instance's /ready says it can decide bids.
bool WaitUntilReady(int port) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (velmora::testing::HttpGet(port, "/ready").first != 200) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits until the log tells that both Redis connections ended (a line "Redis: %v" each that
// is neither a connection made nor a failed dial).
bool WaitUntilBothConnectionsEnded(ServerProcess& process) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto ended = [&] {
    return process.CountLines("Redis: ") - process.CountLines("Redis: connected to ") -
           process.CountLines("Redis: dial tcp ");
  };
  while (ended() < 2) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The text the in-memory store keeps for this state.
std::string StoredText(double price, const std::string& bidder, std::int64_t endTime, bool active) {
  return platform::json::Encode(velmora::repository::AuctionState{price, bidder, endTime, active})
      .value;
}

std::int64_t StoredEndTime(const std::string& text) {
  std::smatch m;
  static const std::regex endTime(R"("end_time":(-?[0-9]+))");
  return std::regex_search(text, m, endTime) ? std::stoll(m[1]) : -1;
}

TEST(RedisGroupTest, ThreeInstancesDecideOnceAndDeliverInOneOrder) {
  RedisServer redis;
  std::vector<std::unique_ptr<RunningServer>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(StartOnRedis(redis, {"-max-auctions", "4"}));

  constexpr int kPerInstance = 2;
  constexpr int kBidsEach = 10;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (auto& instance : instances) {
    for (int c = 0; c < kPerInstance; ++c) clients.push_back(Connect(*instance));
    ASSERT_TRUE(instance->process.WaitForLine("Total clients: " + std::to_string(kPerInstance)));
  }

  // Every client bids on three auctions with amounts that interleave, so that some bids lose.
  const std::vector<std::string> auctions = {"g1", "g2", "g3"};
  std::vector<std::vector<std::string>> seen(clients.size());
  std::vector<int> rejected(clients.size(), 0);
  std::vector<std::thread> bidders;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    bidders.emplace_back([&, c] {
      const std::string user = "user" + std::to_string(c);
      for (int i = 0; i < kBidsEach; ++i) {
        const std::string amount = std::to_string(1000 + 10 * i + 3 * static_cast<int>(c));
        clients[c]->SendText(BidText(auctions[(i + c) % auctions.size()], user, amount));
        for (;;) {
          auto frame = clients[c]->ReadNonPing(5s, true);
          if (!frame) return;
          if (frame->payload.starts_with("error: ")) {
            EXPECT_TRUE(std::regex_match(
                frame->payload,
                std::regex(
                    R"(error: bid amount [0-9]+\.00 must be higher than current price [0-9]+\.00)")))
                << frame->payload;
            ++rejected[c];
            break;
          }
          seen[c].push_back(frame->payload);
          if (IsUpdateOf(frame->payload, user, amount)) break;
        }
      }
    });
  }
  for (auto& t : bidders) t.join();

  int accepted = 0;
  for (auto& instance : instances) accepted += instance->process.CountLines("Bid accepted: ");
  int rejections = 0;
  for (int r : rejected) rejections += r;
  ASSERT_EQ(accepted + rejections, static_cast<int>(clients.size()) * kBidsEach)
      << "every bid was decided once";
  ASSERT_GT(accepted, 0);

  for (std::size_t c = 0; c < clients.size(); ++c) {
    while (static_cast<int>(seen[c].size()) < accepted) {
      auto frame = clients[c]->ReadNonPing(5s, true);
      ASSERT_TRUE(frame) << "client " << c << " saw " << seen[c].size() << " of " << accepted;
      ASSERT_FALSE(frame->payload.starts_with("error: ")) << "a rejection reached another client";
      seen[c].push_back(frame->payload);
    }
    EXPECT_FALSE(clients[c]->ReadNonPing(200ms, true)) << "nothing beyond the updates";
  }
  for (std::size_t c = 1; c < clients.size(); ++c) EXPECT_EQ(seen[c], seen[0]) << "client " << c;
  std::map<std::string, double> price;
  for (const auto& text : seen[0]) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, updateForm)) << text;
    double amount = std::stod(m[3]);
    EXPECT_GT(amount, price.count(m[1]) ? price[m[1]] : 1000) << text;
    price[m[1]] = amount;
  }

  // Two equal bids at once on two instances: exactly one is accepted.
  clients[0]->SendText(BidText("even", "x", "1500"));
  clients[2]->SendText(BidText("even", "x", "1500"));
  int updates = 0, refusals = 0;
  for (auto* client : {clients[0].get(), clients[2].get()}) {
    for (int i = 0; i < 2; ++i) {
      auto frame = client->ReadNonPing(1s, true);
      if (!frame) break;
      updates += IsUpdateOf(frame->payload, "x", "1500");
      refusals +=
          frame->payload == "error: bid amount 1500.00 must be higher than current price 1500.00";
    }
  }
  EXPECT_EQ(updates, 2) << "the accepted bid reaches both bidders";
  EXPECT_EQ(refusals, 1);

  // Four auctions are open across the group: the bound holds on every instance.
  ASSERT_TRUE(ReadUntilUpdate(*clients[4], "x", "1500"));
  EXPECT_EQ(Ask(*clients[4], BidText("g5", "u", "2000")), "error: auction limit reached");
  EXPECT_TRUE(IsUpdateOf(Ask(*clients[4], BidText("g1", "u", "99999")), "u", "99999"));
}

TEST(RedisGroupTest, AKilledInstanceIsReplacedWithoutLosingState) {
  RedisServer redis;
  auto first = StartOnRedis(redis);
  {
    auto client = Connect(*first);
    EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("k", "ann", "1500")), "ann", "1500"));
  }
  const std::string before = redis.Get("auction:k");
  first->process.Kill();
  first.reset();

  auto second = StartOnRedis(redis);
  auto client = Connect(*second);
  EXPECT_EQ(Ask(*client, BidText("k", "bob", "1500")),
            "error: bid amount 1500.00 must be higher than current price 1500.00");
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("k", "bob", "1600")), "bob", "1600"));
  EXPECT_EQ(StoredEndTime(redis.Get("auction:k")), StoredEndTime(before));
}

TEST(RedisGroupTest, StateSurvivesARedisRestartAndInstancesReconnect) {
  RedisServer redis(/*persist=*/true);
  auto instance = StartOnRedis(redis);
  auto client = Connect(*instance);
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("p", "ann", "1500")), "ann", "1500"));

  redis.Kill();
  // Once the instance has seen its connections end, a bid is never sent: it is surely not
  // decided. (One sent before, into a connection that then ends, may have been.)
  ASSERT_TRUE(WaitUntilBothConnectionsEnded(instance->process)) << instance->process.Stderr();
  EXPECT_EQ(Ask(*client, BidText("p", "bob", "1600")), "error: auction store unavailable");
  EXPECT_TRUE(HealthAnswers(instance->port));

  redis.Start();
  ASSERT_TRUE(WaitForCount(instance->process, "Redis: connected to ", 4, 15s))
      << instance->process.Stderr();
  EXPECT_EQ(Ask(*client, BidText("p", "bob", "1500")),
            "error: bid amount 1500.00 must be higher than current price 1500.00")
      << instance->process.Stderr();
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("p", "bob", "1700")), "bob", "1700"));
  EXPECT_EQ(instance->process.CountLines("Client unregistered"), 0);
}

TEST(RedisGroupTest, ARedisRestartedEmptyGetsTheFunctionAgainAndTheFeedStartsOver) {
  RedisServer redis;
  auto instance = StartOnRedis(redis);
  auto client = Connect(*instance);
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("q", "ann", "1500")), "ann", "1500"));
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("q", "ann", "1600")), "ann", "1600"));

  redis.Kill();
  ASSERT_TRUE(instance->process.WaitForLine("Redis: "));
  redis.Start();
  ASSERT_TRUE(WaitForCount(instance->process, "Redis: connected to ", 4, 15s));
  // Nothing survived: the auction opens anew, and its first update is delivered although
  // the stream's sequence started again below where the feed had been.
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("q", "bob", "1100")), "bob", "1100"));
  EXPECT_TRUE(instance->process.WaitForLine("Redis: update feed restarted"));
}

TEST(RedisGroupTest, UpdatesAcceptedWhileAnInstanceWasAwayAfterRedisLostItsDataReachIt) {
  RedisServer redis;
  auto away = StartOnRedis(redis);
  auto other = StartOnRedis(redis);
  auto watcher = Connect(*away);
  auto bidder = Connect(*other);
  for (int amount = 1001; amount <= 1005; ++amount) {
    ASSERT_TRUE(IsUpdateOf(Ask(*bidder, BidText("r", "ann", std::to_string(amount))), "ann",
                           std::to_string(amount)));
  }
  ASSERT_TRUE(ReadUntilUpdate(*watcher, "ann", "1005"));

  // Redis comes back empty while one instance is stopped; the other takes three bids (fewer
  // than the first instance had delivered) before the first one reconnects.
  ASSERT_EQ(::kill(away->process.Pid(), SIGSTOP), 0);
  redis.Kill();
  redis.Start();
  int made = 0;
  for (int attempt = 0; attempt < 100 && made < 3; ++attempt) {
    const std::string amount = std::to_string(1100 + 100 * made);
    std::string reply = Ask(*bidder, BidText("r", "bob", amount));
    if (IsUpdateOf(reply, "bob", amount)) {
      ++made;
    } else {
      ASSERT_EQ(reply, "error: auction store unavailable");
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_EQ(made, 3);
  ASSERT_EQ(::kill(away->process.Pid(), SIGCONT), 0);

  for (const char* amount : {"1100", "1200", "1300"}) {
    auto frame = watcher->ReadNonPing(10s, true);
    ASSERT_TRUE(frame) << amount;
    EXPECT_TRUE(IsUpdateOf(frame->payload, "bob", amount)) << frame->payload;
  }
  EXPECT_TRUE(away->process.WaitForLine("Redis: update feed restarted"));
  EXPECT_EQ(away->process.CountLines("Redis: update feed restarted"), 1);
}

TEST(RedisGroupTest, APausedRedisTimesBidsOutWithoutDroppingAnyone) {
  RedisServer redis;
  auto instance = StartOnRedis(redis);
  auto bidder = Connect(*instance);
  auto watcher = Connect(*instance);
  EXPECT_TRUE(IsUpdateOf(Ask(*bidder, BidText("s", "ann", "1500")), "ann", "1500"));
  ASSERT_TRUE(ReadUntilUpdate(*watcher, "ann", "1500"));

  redis.Pause();
  auto pausedAt = std::chrono::steady_clock::now();
  // The first bid times out; the PING that follows gets no answer either, so the connection
  // is given up with the second bid on it (which may have been decided), and the third
  // finds no connection.
  EXPECT_EQ(Ask(*bidder, BidText("s", "bob", "1600")), "error: auction store timed out");
  EXPECT_EQ(Ask(*bidder, BidText("s", "bob", "1650")), "error: auction store timed out");
  EXPECT_EQ(Ask(*bidder, BidText("s", "bob", "900")), "error: auction store unavailable");
  EXPECT_TRUE(HealthAnswers(instance->port));
  std::this_thread::sleep_until(pausedAt + 3s);
  redis.Resume();

  // The sent calls ran once Redis went on, and the feed delivers their updates; each later
  // bid gets its own answer.
  ASSERT_TRUE(ReadUntilUpdate(*watcher, "bob", "1650")) << "the feed resumed";
  ASSERT_TRUE(WaitUntilReady(instance->port)) << instance->process.Stderr();
  ASSERT_TRUE(ReadUntilUpdate(*bidder, "bob", "1650"));
  EXPECT_EQ(Ask(*bidder, BidText("s", "cy", "700")),
            "error: bid amount 700.00 must be higher than current price 1650.00");
  EXPECT_EQ(Ask(*bidder, BidText("s", "cy", "701")),
            "error: bid amount 701.00 must be higher than current price 1650.00");
  EXPECT_EQ(instance->process.CountLines("Client unregistered"), 0);
}

// A client that sends many bids without waiting: their decisions overlap in Redis, yet its
// answers come in the order of its bids, refusals of every kind among them (one refused
// here, before any call, overtakes the calls still in flight unless held back), and every
// accepted bid is decided in that order too: a later, higher bid decided first would
// refuse an earlier one as too low.
TEST(RedisGroupTest, BidsSentAtOnceAreAnsweredInTheirOrder) {
  RedisServer redis;
  auto instance = StartOnRedis(redis, {"-max-auctions", "2"});
  auto bidder = Connect(*instance);
  auto watcher = Connect(*instance);
  ASSERT_TRUE(instance->process.WaitForLine("Total clients: 2"));

  struct Expected {
    std::string error;   // the answer, or empty for an update
    std::string amount;  // of the update
  };
  std::vector<std::string> bids;
  std::vector<Expected> expected;
  std::map<std::string, int> price;
  auto bid = [&](const std::string& auction, int amount) {
    bids.push_back(BidText(auction, "p", std::to_string(amount)));
    const int current = price.count(auction) ? price[auction] : 1000;
    if (!price.count(auction) && price.size() == 2) {
      expected.push_back({"error: auction limit reached", ""});
    } else if (amount <= current) {
      expected.push_back({"error: bid amount " + std::to_string(amount) +
                              ".00 must be higher than current price " + std::to_string(current) +
                              ".00",
                          ""});
      price[auction] = current;
    } else {
      expected.push_back({"", std::to_string(amount)});
      price[auction] = amount;
    }
  };
  // Three times the bids in flight a client may have, so that the reader also waits.
  for (int round = 0; round < 6; ++round) {
    const int base = 1100 + 100 * round;
    bid("a1", base + 10);
    bid("a1", base + 5);
    bids.push_back(R"({"auction_id":"a1","user_id":"p","amount":)");
    expected.push_back({"error: invalid bid payload: ", ""});
    bid("a2", base + 20);
    bid("a3", base);
    bid("a2", base + 20);
    bid("a1", base + 30);
    bid("a2", base + 40);
  }
  for (const auto& text : bids) bidder->SendText(text);

  std::vector<std::string> expectedUpdates;
  for (const auto& e : expected) {
    if (e.error.empty()) expectedUpdates.push_back(e.amount);
  }
  std::vector<std::string> answers, updated;
  while (answers.size() + updated.size() < expected.size()) {
    auto frame = bidder->ReadNonPing(5s, true);
    ASSERT_TRUE(frame) << answers.size() << " answers and " << updated.size() << " updates of "
                       << expected.size();
    std::smatch m;
    if (std::regex_match(frame->payload, m, updateForm)) {
      updated.push_back(m[3]);
    } else {
      answers.push_back(frame->payload);
    }
  }
  std::size_t answer = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].error.empty()) continue;
    ASSERT_LT(answer, answers.size()) << "bid " << i;
    EXPECT_TRUE(answers[answer].starts_with(expected[i].error))
        << "bid " << i << ": " << answers[answer];
    ++answer;
  }
  EXPECT_EQ(answer, answers.size());
  EXPECT_EQ(updated, expectedUpdates) << "every accepted bid, in the order of the bids";

  std::vector<std::string> watched;
  while (watched.size() < expectedUpdates.size()) {
    auto frame = watcher->ReadNonPing(5s, true);
    ASSERT_TRUE(frame) << watched.size() << " of " << expectedUpdates.size();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(frame->payload, m, updateForm)) << frame->payload;
    watched.push_back(m[3]);
  }
  EXPECT_EQ(watched, expectedUpdates);
  EXPECT_FALSE(watcher->ReadNonPing(200ms, true)) << "nothing beyond the updates";
}

TEST(RedisGroupTest, AKilledFeedConnectionLosesNoUpdate) {
  RedisServer redis;
  auto instance = StartOnRedis(redis);
  auto bidder = Connect(*instance);
  auto watcher = Connect(*instance);
  ASSERT_TRUE(instance->process.WaitForLine("Total clients: 2"));

  constexpr int kBids = 40;
  for (int i = 1; i <= kBids; ++i) {
    if (i == kBids / 2) {
      auto clients = redis.Command({"CLIENT", "LIST"}).text;
      std::smatch m;
      ASSERT_TRUE(
          std::regex_search(clients, m, std::regex(R"(id=([0-9]+) [^\n]* name=velmora-feed )")));
      EXPECT_EQ(redis.Command({"CLIENT", "KILL", "ID", m[1]}).integer, 1);
    }
    const std::string amount = std::to_string(1000 + i);
    bidder->SendText(BidText("f", "ann", amount));
    ASSERT_TRUE(ReadUntilUpdate(*bidder, "ann", amount)) << i;
  }
  for (int i = 1; i <= kBids; ++i) {
    auto frame = watcher->ReadNonPing(5s, true);
    ASSERT_TRUE(frame) << i;
    EXPECT_TRUE(IsUpdateOf(frame->payload, "ann", std::to_string(1000 + i))) << frame->payload;
  }
  EXPECT_FALSE(watcher->ReadNonPing(300ms, true)) << "nothing twice";
  EXPECT_GE(instance->process.CountLines("Redis: connected to "), 3);
}

TEST(RedisStateTest, AnEndedAuctionClosesAndStoredTextsMatchTheMemoryStore) {
  RedisServer redis;
  auto instance = StartOnRedis(redis);
  auto client = Connect(*instance);

  const std::string expired = StoredText(1200, "x", 1000, true);
  redis.Command({"SET", "auction:old", expired});
  EXPECT_EQ(Ask(*client, BidText("old", "u", "5000")), "error: auction old has ended");
  EXPECT_EQ(redis.Get("auction:old"), StoredText(1200, "x", 1000, false));
  EXPECT_EQ(Ask(*client, BidText("old", "u", "6000")), "error: auction old is closed");

  // A text in any other form than the one written here does not read, and the auction
  // opens anew in its place, as after a text the memory store cannot decode.
  redis.Command({"SET", "auction:odd", R"({"current_price": 5000, "is_active": true})"});
  EXPECT_TRUE(IsUpdateOf(Ask(*client, BidText("odd", "u", "1500")), "u", "1500"));

  // Extreme prices go through the function unchanged, as the memory store writes them.
  const std::int64_t later = std::time(nullptr) + 3600;
  redis.Command({"SET", "auction:tiny", StoredText(0, "", later, true)});
  struct Case {
    std::string auction, user, amount;
    double value;
  };
  const std::vector<Case> cases = {
      {"tiny", "u", "5e-324", 5e-324},
      {"big", "u", "1000.0000000000001", 1000.0000000000001},
      {"big", "<b>&co", "1e21", 1e21},
      {"big", "u", "1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    std::string reply = Ask(*client, BidText(c.auction, c.user, c.amount));
    ASSERT_TRUE(std::regex_match(reply, updateForm)) << c.amount << ": " << reply;
    std::string stored = redis.Get("auction:" + c.auction);
    EXPECT_EQ(stored, StoredText(c.value, c.user, StoredEndTime(stored), true)) << c.amount;
  }
  EXPECT_EQ(Ask(*client, BidText("tiny", "u", "0")),
            "error: bid amount 0.00 must be higher than current price 0.00");
}

TEST(RedisStartUpTest, BadStoreAndAddressesAreCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: starts
  };
  const std::vector<Case> cases = {
      {{"-store", "disk"}, "invalid value \"disk\" for flag -store: must be memory or redis\n"},
      {{"-store", "redis", "-redis", "nonsense"}, "invalid value \"nonsense\" for flag -redis: "},
      {{"-store", "redis", "-redis", "host:99999"},
       "invalid value \"host:99999\" for flag -redis: "},
      {{"-store", "redis", "-redis", "redis://u:secret@h:x"},
       "invalid value \"redis://u:xxxxx@h:x\" for flag -redis: "},
      {{"-store", "redis", "-redis-tls-ca", "/nonexistent/ca.crt"},
       "invalid value \"/nonexistent/ca.crt\" for flag -redis-tls-ca: /nonexistent/ca.crt: "
       "cannot be read\n"},
      {{"-store", "redis", "-redis", "rediss://h:1", "-redis-tls-cert", "/etc/passwd"},
       "invalid value \"/etc/passwd\" for flag -redis-tls-cert: /etc/passwd: "},
      {{"-redis", "nonsense"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-addr",
                                  "127.0.0.1:" + std::to_string(velmora::testing::FreePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess process(args);
    if (c.error.empty()) {
      EXPECT_TRUE(process.WaitForLine("Starting Velmora on")) << process.Stderr();
      continue;
    }
    EXPECT_EQ(process.WaitForExit(), 2) << c.args.back();
    EXPECT_EQ(process.Stderr().rfind(c.error, 0), 0u) << process.Stderr();
    EXPECT_NE(process.Stderr().find("Usage of "), std::string::npos);
    EXPECT_EQ(process.Stderr().find("secret"), std::string::npos);
  }
}

TEST(RedisStartUpTest, ServesWhileTheStoreIsNotRedisOrRefusesTheLogin) {
  RunningServer notRedis;  // an HTTP server where Redis should be
  RunningServer instance(
      {"-store", "redis", "-redis", "127.0.0.1:" + std::to_string(notRedis.port)});
  ASSERT_TRUE(instance.process.WaitForLine("Redis: protocol error")) << instance.process.Stderr();
  EXPECT_TRUE(HealthAnswers(instance.port));
  auto client = Connect(instance);
  EXPECT_EQ(Ask(*client, BidText("a", "u", "1500")), "error: auction store unavailable");

  RedisServer redis;
  redis.Command({"CONFIG", "SET", "requirepass", "hunter2"});
  const std::string url = "redis://:hunter2@" + redis.Address() + "/3";
  RunningServer good({"-store", "redis", "-redis", url});
  ASSERT_TRUE(WaitForCount(good.process, "Redis: connected to " + redis.Address(), 2));
  auto bidder = Connect(good);
  EXPECT_TRUE(IsUpdateOf(Ask(*bidder, BidText("a", "u", "1500")), "u", "1500"));

  RunningServer wrong({"-store", "redis", "-redis", "redis://:hunter3@" + redis.Address()});
  ASSERT_TRUE(wrong.process.WaitForLine("Redis: WRONGPASS")) << wrong.process.Stderr();
  EXPECT_EQ(wrong.process.Stderr().find("hunter3"), std::string::npos);
  EXPECT_EQ(good.process.Stderr().find("hunter2"), std::string::npos);
}

}  // namespace
