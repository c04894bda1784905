// Bidding against the real binary over loopback: many clients, concurrent bids.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::kWsText;
using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::WsClient;
using namespace std::chrono_literals;

// One bid update as the tests read it back from a broadcast: the auction, the bidder and the
// amount parsed as a number.
struct Update {
  std::string auction;
  std::string user;
  double amount;
};

// Accepts only the exact field order and types the server writes, so error replies and any other
// shape give nullopt. For example,
// {"data":{"auction_id":"lot-1","user_id":"user2","amount":1006,"timestamp":17},"type":"BID_UPDATE"}
// gives {lot-1, user2, 1006}.
std::optional<Update> ParseUpdate(const std::string& text) {
  static const std::regex form(
      R"re(^\{"data":\{"auction_id":"([^"]*)","user_id":"([^"]*)","amount":([0-9.e+-]+),"timestamp":[0-9]+\},"type":"BID_UPDATE"\}$)re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return Update{m[1], m[2], std::stod(m[3])};
}

// Builds the bid by plain concatenation, with no escaping, and leaves the amount unquoted so it
// decodes as a number. For example, ("r1", "u1", "900") gives
// {"auction_id":"r1","user_id":"u1","amount":900}.
std::string BidText(const std::string& auction, const std::string& user,
                    const std::string& amount) {
  return R"({"auction_id":")" + auction + R"(","user_id":")" + user + R"(","amount":)" + amount +
         "}";
}

// Every bidding test runs against both stores, with the same expectations.
enum class Store { kMemory, kRedis };

class BiddingTest : public ::testing::TestWithParam<Store> {
 protected:
  // redis is declared before server, so it is built first; Start() reads it while server is being
  // initialised, and the order of the two members must stay that way.
  BiddingTest()
      : redis(GetParam() == Store::kRedis ? std::make_unique<RedisServer>() : nullptr),
        server(Start()) {}

  // Extra arguments reach the server under either store, as the auction-limit test does with its
  // bounded second server.
  std::unique_ptr<RunningServer> Start(std::vector<std::string> extraArgs = {}) {
    if (redis) return velmora::testing::StartOnRedis(*redis, std::move(extraArgs));
    return std::make_unique<RunningServer>(std::move(extraArgs));
  }

  // EXPECT rather than ASSERT, so a failed upgrade still hands back the client, and the server's
  // response shows in the failure message.
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(server->port);
    EXPECT_TRUE(client->Upgrade()) << client->Response();
    return client;
  }

  // Waits on the server's own log line, so no bid is sent before every client is registered and
  // would receive every broadcast.
  void WaitForClients(int count) {
    ASSERT_TRUE(server->process.WaitForLine("Total clients: " + std::to_string(count)));
  }

  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<RunningServer> server;
};

// Names each instance after its store, so every test runs once as Memory and once as Redis.
INSTANTIATE_TEST_SUITE_P(Stores, BiddingTest, ::testing::Values(Store::kMemory, Store::kRedis),
                         [](const auto& info) {
                           return info.param == Store::kMemory ? "Memory" : "Redis";
                         });

// One client's view: every text message it received, in order.
struct Seen {
  std::vector<std::string> updates;
  std::vector<std::string> replies;
};

// Reads until a message answers the bid just sent: an error reply, or the update carrying it.
bool ReadUntilAnswered(WsClient& client, Seen& seen, const std::string& user,
                       const std::string& amount) {
  // Updates for other clients' bids that arrive first are recorded too. A timeout or a non-text
  // frame gives false, which the caller treats as its bid going unanswered.
  for (;;) {
    auto frame = client.ReadNonPing(5s, true);
    if (!frame || frame->opcode != kWsText) return false;
    if (frame->payload.rfind("error: ", 0) == 0) {
      seen.replies.push_back(frame->payload);
      return true;
    }
    seen.updates.push_back(frame->payload);
    // The comma after the amount keeps a bid of 100 from matching an update for 1006. This assumes
    // the update prints the amount with the same characters that were sent.
    if (frame->payload.find(R"("user_id":")" + user + R"(","amount":)" + amount + ",") !=
        std::string::npos) {
      return true;
    }
  }
}

TEST_P(BiddingTest, ConcurrentBiddersAllSeeEveryUpdateInOrder) {
  constexpr int kClients = 6;
  constexpr int kBidsEach = 15;
  const std::vector<std::string> auctions = {"lot-1", "lot-2", "lot-3"};

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  WaitForClients(kClients);

  std::vector<Seen> seen(kClients);
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> bidders;
  for (int c = 0; c < kClients; ++c) {
    // Each thread touches only its own clients[c], seen[c] and answered[c], so the threads share
    // nothing that needs a lock.
    bidders.emplace_back([&, c] {
      const std::string user = "user" + std::to_string(c);
      for (int i = 0; i < kBidsEach; ++i) {
        // Amounts interleave across clients, so some bids lose the race to a higher one.
        const std::string amount = std::to_string(1000 + 10 * i + c * 3);
        clients[c]->SendText(BidText(auctions[(i + c) % auctions.size()], user, amount));
        // Giving up here leaves answered[c] short, which the ASSERT after the join reports.
        if (!ReadUntilAnswered(*clients[c], seen[c], user, amount)) return;
        ++answered[c];
      }
    });
  }
  for (auto& t : bidders) t.join();
  for (int c = 0; c < kClients; ++c) ASSERT_EQ(answered[c], kBidsEach) << "client " << c;

  int accepted = 0;
  for (int c = 0; c < kClients; ++c) {
    for (const auto& reply : seen[c].replies) {
      EXPECT_TRUE(std::regex_match(
          reply,
          std::regex(
              R"(error: bid amount [0-9]+\.00 must be higher than current price [0-9]+\.00)")))
          << reply;
    }
    // Each bid got exactly one answer, so every bid that did not draw an error was accepted.
    accepted += kBidsEach - static_cast<int>(seen[c].replies.size());
  }
  ASSERT_GT(accepted, 0);

  // Every client goes on reading until it has seen every accepted bid.
  for (int c = 0; c < kClients; ++c) {
    // Every accepted bid is broadcast to every client, the bidder included, so each client's count
    // of updates must reach the total accepted across all clients.
    while (static_cast<int>(seen[c].updates.size()) < accepted) {
      auto frame = clients[c]->ReadNonPing(5s, true);
      ASSERT_TRUE(frame) << "client " << c << " saw " << seen[c].updates.size() << " of "
                         << accepted << " updates";
      // A client's own bids were all answered already, so any error reaching it now would be a
      // rejection meant for someone else.
      ASSERT_EQ(frame->payload.rfind("error: ", 0), std::string::npos)
          << "a rejection reached a client that did not send the bid";
      seen[c].updates.push_back(frame->payload);
    }
    EXPECT_FALSE(clients[c]->ReadNonPing(200ms, true)) << "nothing beyond the updates";
  }

  // Every client saw the same updates in the same order, and per auction prices rise.
  for (int c = 1; c < kClients; ++c) EXPECT_EQ(seen[c].updates, seen[0].updates) << c;
  std::map<std::string, double> price;
  for (const auto& text : seen[0].updates) {
    auto update = ParseUpdate(text);
    ASSERT_TRUE(update) << text;
    // An auction not seen yet starts at 1000, the current price that a rejected 900 bid reports in
    // the rejection test.
    double previous = price.count(update->auction) ? price[update->auction] : 1000;
    EXPECT_GT(update->amount, previous) << text;
    price[update->auction] = update->amount;
  }
  // The server's log must agree with the clients: one accepted line per accepted bid, and one
  // processing error for each of the other 6 × 15 − accepted bids.
  EXPECT_EQ(server->process.CountLines("Bid accepted: "), accepted);
  EXPECT_EQ(server->process.CountLines("Bid processing error: bid amount "),
            kClients * kBidsEach - accepted);
}

TEST_P(BiddingTest, OfTwoEqualConcurrentBidsExactlyOneWins) {
  auto first = Connect();
  auto second = Connect();
  WaitForClients(2);
  // Both clients send the same 1500 bid on an auction neither has touched, so only one of the two
  // can raise the price.
  const std::string bid = BidText("even", "x", "1500");
  first->SendText(bid);
  second->SendText(bid);

  std::vector<std::string> received;
  for (auto* client : {first.get(), second.get()}) {
    // Up to two frames per client, skipping any that time out. The winner's client expects only
    // the update; the loser's expects the update and its rejection, three frames in all.
    for (int i = 0; i < 2; ++i) {
      auto frame = client->ReadNonPing(1s, true);
      if (frame) received.push_back(frame->payload);
    }
  }
  int updates = 0, rejections = 0;
  for (const auto& text : received) {
    updates += ParseUpdate(text).has_value();
    rejections += text == "error: bid amount 1500.00 must be higher than current price 1500.00";
  }
  EXPECT_EQ(updates, 2) << "the one accepted bid reaches both clients";
  EXPECT_EQ(rejections, 1) << "the other is answered to its bidder alone";
  EXPECT_EQ(received.size(), 3u);
}

TEST_P(BiddingTest, RejectionReachesOnlyTheBidderAndIsLogged) {
  auto bidder = Connect();
  auto watcher = Connect();
  WaitForClients(2);
  // An empty expected reply means only the "invalid bid payload" prefix is checked, since the
  // decoder's wording for a text amount is not pinned.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "error: invalid bid payload: unexpected end of JSON input"},
      {BidText("r1", "u1", "900"),
       "error: bid amount 900.00 must be higher than current price 1000.00"},
      {R"({"auction_id":"r1","amount":"2000"})", ""},  // a text amount does not decode
  };
  for (const auto& [message, reply] : cases) {
    bidder->SendText(message);
    auto frame = bidder->ReadNonPing(5s, true);
    ASSERT_TRUE(frame) << message;
    if (reply.empty()) {
      EXPECT_EQ(frame->payload.rfind("error: invalid bid payload: ", 0), 0u) << frame->payload;
    } else {
      EXPECT_EQ(frame->payload, reply);
    }
    // substr(7) drops the 7 characters of "error: ", so the server log must carry the same reason
    // that the client got.
    ASSERT_TRUE(server->process.WaitForLine("Bid processing error: " + frame->payload.substr(7)));
  }
  EXPECT_FALSE(watcher->ReadNonPing(300ms, true)) << "the watcher must receive nothing";
}

TEST_P(BiddingTest, AuctionLimitRefusesNewAuctionsOnly) {
  // A second server with its own limit. The fixture's server keeps running untouched.
  auto bounded = Start({"-max-auctions", "2"});
  WsClient client(bounded->port);
  ASSERT_TRUE(client.Upgrade());
  // Two auctions fill the limit. A third new auction is refused, while a higher bid on an auction
  // that already exists still goes through.
  const std::vector<std::pair<std::string, bool>> bids = {
      {BidText("a", "u", "1100"), true},
      {BidText("b", "u", "1100"), true},
      {BidText("c", "u", "1100"), false},
      {BidText("a", "u", "1200"), true},
  };
  for (const auto& [bid, accepted] : bids) {
    client.SendText(bid);
    auto frame = client.ReadNonPing(5s, true);
    ASSERT_TRUE(frame) << bid;
    if (accepted) {
      EXPECT_TRUE(ParseUpdate(frame->payload)) << frame->payload;
    } else {
      EXPECT_EQ(frame->payload, "error: auction limit reached");
    }
  }
}

TEST(StartUpTest, InvalidAuctionLimitIsACommandLineError) {
  velmora::testing::ServerProcess process({"-max-auctions", "0"});
  // Exit code 2, with the flag error followed by the usage text on stderr.
  EXPECT_EQ(process.WaitForExit(), 2);
  EXPECT_NE(process.Stderr().find(
                "invalid value \"0\" for flag -max-auctions: not a positive integer\nUsage of "),
            std::string::npos)
      << process.Stderr();
}

}  // namespace
