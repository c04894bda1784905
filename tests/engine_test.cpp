/*
 * Drives the bid engine built by NewVelmora through its public calls, using a test clock, an
 * in-memory repository and a hub whose Broadcast queue the test drains itself. Each bid runs as a
 * coroutine on a private io_context. Start polls it until it waits, and TakeUpdates receives
 * pending updates and polls again, so a test decides when an accepted bid may finish. Log lines,
 * received updates and stored states are captured in fields and compared as exact text. The cases
 * cover opening, price and time rejections, the auction limit and its removal order, retention,
 * read listings, and ordering under the lock.
 */
#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/json/json.h"
#include "platform/log.h"

namespace {

namespace asio = boost::asio;
using velmora::engine::NewVelmora;
using velmora::engine::Options;
using velmora::repository::AuctionState;

// Starting value of the test clock in seconds. Expected end times are this plus 3600 plus any
// advance: a first bid at kStart stores end_time kStart+3600.
constexpr std::int64_t kStart = 1700000000;

// A processor with a clock the test sets and a hub whose loop the test plays: updates are
// taken from Broadcast only when the test says so.
class EngineTest : public ::testing::Test {
 protected:
  // Routes log output into logs, dropping the first 20 characters of each line so expectations
  // compare only the text after them.
  EngineTest() {
    platform::log::SetOutput([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
  }
  // Unsets the output set in the constructor, whose lambda captures this, so nothing writes into
  // the fixture after it is destroyed.
  ~EngineTest() override { platform::log::SetOutput(nullptr); }

  // The clock lambda reads the field now on each call, so tests move time by assigning to now. The
  // default retention of zero is the case the tests treat as keeping ended auctions while there is
  // room.
  void MakeVelmora(std::size_t maxAuctions = 1000000,
                   std::chrono::seconds retention = std::chrono::seconds(0)) {
    velmora =
        NewVelmora(hub, repo, Options{maxAuctions, [this] { return now; }, nullptr, retention});
  }

  // Opens `id` with a refused bid at the current time: its end is an hour from now.
  void Open(const std::string& id) {
    // The refused amount still opens the auction and takes a slot, leaving price 1000 and no
    // bidder, as the rejected-first-bid case shows.
    EXPECT_EQ(Bid(R"({"auction_id":")" + id + R"(","amount":1})"),
              "bid amount 1.00 must be higher than current price 1000.00")
        << id;
  }

  // The ids the read side lists as live, in its order.
  std::vector<std::string> LiveIds(std::size_t limit = 1000) {
    std::vector<std::string> ids;
    // Only ids are kept; their order is whatever Live returns.
    for (const auto& auction : velmora->Live(limit).auctions) ids.push_back(auction.id);
    return ids;
  }

  // Starts ProcessBid; the result shows once the call has returned.
  std::shared_ptr<std::optional<std::string>> Start(std::string payload) {
    // Shared so the coroutine and the caller see one slot. It stays empty while ProcessBid is
    // suspended, which is how tests detect a waiting bid.
    auto result = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(
        io,
        [this, payload, result]() -> asio::awaitable<void> {
          platform::Error error = co_await velmora->ProcessBid(payload);
          *result = error ? error.Message() : "";
        },
        asio::detached);
    // poll runs ready handlers without blocking, so the coroutine advances only until it waits for
    // the lock or the hub. restart is needed before the context can be polled again once it ran
    // out of work.
    io.poll();
    io.restart();
    return result;
  }

  // Takes every update waiting on Broadcast, as the hub's loop would.
  void TakeUpdates() {
    // Taking an update can release the bid waiting on it, so the context is polled after each one.
    // That can queue another waiting bid's update, which the loop then takes too.
    while (auto received = hub->Broadcast.TryReceive()) {
      updates.push_back(*received->value);
      io.poll();
      io.restart();
    }
  }

  // Runs one bid to its end, playing the hub's loop; gives "" when accepted, else the error.
  std::string Bid(const std::string& payload) {
    auto result = Start(payload);
    TakeUpdates();
    EXPECT_TRUE(result->has_value()) << "ProcessBid did not return for " << payload;
    // If the bid is still suspended after draining, this gives "<pending>" and the check above
    // records the failure.
    return result->value_or("<pending>");
  }

  std::optional<AuctionState> Stored(const std::string& id) {
    // Reads the repository directly, not through the engine, so tests see what was actually saved
    // or removed.
    auto got = repo->GetAuctionState(platform::Context::Background(), id);
    EXPECT_FALSE(got.error) << got.error.Message();
    return got.value;
  }

  // The stored state written out again: the text the store holds, for a state it wrote.
  std::string StoredText(const std::string& id) {
    auto state = Stored(id);
    return state ? platform::json::Encode(*state).value : "<none>";
  }

  // Runs only the ProcessBid coroutines, and only when Start or TakeUpdates polls it.
  asio::io_context io;
  velmora::metrics::ServiceMetrics metrics;
  std::shared_ptr<velmora::hub::Hub> hub = velmora::hub::NewHub(metrics);
  std::shared_ptr<velmora::repository::MemoryRepository> repo =
      velmora::repository::NewMemoryRepository();
  std::int64_t now = kStart;
  std::shared_ptr<velmora::engine::Velmora> velmora;
  std::vector<std::string> logs;
  std::vector<std::string> updates;
};

TEST_F(EngineTest, FirstBidOpensAcceptsStoresLogsAndAnnounces) {
  MakeVelmora();
  // The payload timestamp 5 is ignored: the update carries the clock's time, and the end is one
  // hour after it.
  EXPECT_EQ(Bid(R"({"auction_id":"a1","user_id":"u1","amount":1500,"timestamp":5})"), "");
  EXPECT_EQ(
      StoredText("a1"),
      R"({"current_price":1500,"highest_bidder":"u1","end_time":1700003600,"is_active":true})");
  EXPECT_EQ(
      updates,
      (std::vector<std::string>{
          R"({"data":{"auction_id":"a1","user_id":"u1","amount":1500,"timestamp":1700000000},"type":"BID_UPDATE"})"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"Bid accepted: u1 for 1500.00 on item a1\n"}));
}

TEST_F(EngineTest, RejectionsAndTheirTexts) {
  MakeVelmora();
  // Each case is refused against the opening price 1000. A missing amount or a null payload counts
  // as 0, and only the empty payload fails to decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"auction_id":"a1","user_id":"u1","amount":1000})",
       "bid amount 1000.00 must be higher than current price 1000.00"},
      {R"({"auction_id":"a1","user_id":"u1","amount":-5})",
       "bid amount -5.00 must be higher than current price 1000.00"},
      {R"({"auction_id":"a1","user_id":"u1"})",
       "bid amount 0.00 must be higher than current price 1000.00"},
      {"null", "bid amount 0.00 must be higher than current price 1000.00"},
      {"", "invalid bid payload: unexpected end of JSON input"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(Bid(payload), expected) << payload;
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(logs.empty()) << "rejections are logged by the reader, not here";
}

TEST_F(EngineTest, RejectedFirstBidStillOpensTheAuctionAndStartsItsHour) {
  MakeVelmora();
  // Refused at kStart but opens a1, so the bid accepted at kStart+10 still gets the end
  // kStart+3600.
  EXPECT_NE(Bid(R"({"auction_id":"a1","amount":1000})"), "");
  now += 10;
  EXPECT_EQ(Bid(R"({"auction_id":"a1","amount":1001})"), "");
  EXPECT_EQ(Stored("a1")->EndTime, kStart + 3600) << "the hour runs from the first decodable bid";
}

TEST_F(EngineTest, EqualRejectedNextRepresentableAccepted) {
  MakeVelmora();
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1250.5})"), "");
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1250.5})"),
            "bid amount 1250.50 must be higher than current price 1250.50");
  // This is the next double above 1250.5. It prints as 1250.50 in messages yet compares higher,
  // and the update keeps its full digits.
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1250.5000000000002})"), "");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[1].find("\"amount\":1250.5000000000002"), std::string::npos) << updates[1];
}

TEST_F(EngineTest, EndSecondAcceptsLaterSecondEndsThenClosed) {
  MakeVelmora();
  EXPECT_EQ(Bid(R"({"auction_id":"a1","user_id":"u1","amount":1100})"), "");
  // At exactly the end second the bid is accepted. One second later the first late bid gets "has
  // ended" and marks the auction inactive, and later bids get "is closed".
  now = kStart + 3600;
  EXPECT_EQ(Bid(R"({"auction_id":"a1","user_id":"u2","amount":1200})"), "")
      << "the end second itself still takes bids";
  now += 1;
  EXPECT_EQ(Bid(R"({"auction_id":"a1","user_id":"u3","amount":5000})"), "auction a1 has ended");
  EXPECT_EQ(
      StoredText("a1"),
      R"({"current_price":1200,"highest_bidder":"u2","end_time":1700003600,"is_active":false})");
  now -= 100;  // even back in time, a closed auction stays closed
  EXPECT_EQ(Bid(R"({"auction_id":"a1","amount":9999})"), "auction a1 is closed");
  EXPECT_EQ(Bid(R"({"auction_id":"a1","amount":1})"), "auction a1 is closed")
      << "closed is tested before the price";
  // Only the two accepted bids produced updates.
  EXPECT_EQ(updates.size(), 2u);
}

TEST_F(EngineTest, EmptyIdsAreOrdinary) {
  MakeVelmora();
  // An empty id is an ordinary key; the log shows the empty user and item as adjacent spaces.
  EXPECT_EQ(Bid(R"({"auction_id":"","user_id":"","amount":2000})"), "");
  EXPECT_EQ(logs, (std::vector<std::string>{"Bid accepted:  for 2000.00 on item \n"}));
  EXPECT_EQ(Stored("")->HighestBidder, "");
  EXPECT_EQ(Stored("")->CurrentPrice, 2000);
}

TEST_F(EngineTest, UndecodableBidOpensNothing) {
  MakeVelmora();
  // A string amount and a fractional timestamp fail to decode. Unlike the refused bid in Open,
  // they open nothing, so the later bid starts the hour at kStart+100.
  EXPECT_EQ(Bid(R"({"auction_id":"a1","amount":"1500"})").rfind("invalid bid payload: ", 0), 0u);
  EXPECT_EQ(Bid(R"({"auction_id":"a1","timestamp":1.5})").rfind("invalid bid payload: ", 0), 0u);
  EXPECT_EQ(StoredText("a1"), "<none>");
  now += 100;
  EXPECT_EQ(Bid(R"({"auction_id":"a1","amount":1500})"), "");
  EXPECT_EQ(Stored("a1")->EndTime, kStart + 100 + 3600);
}

TEST_F(EngineTest, StoredStateForNewIdIsTakenOver) {
  MakeVelmora();
  // Saved before the engine ever sees x, so x's first bid is judged against price 2000 and end
  // kStart+50.
  AuctionState held{2000, "bob", kStart + 50, true};
  ASSERT_FALSE(repo->SaveAuctionState(platform::Context::Background(), "x", held));
  EXPECT_EQ(Bid(R"({"auction_id":"x","amount":1500})"),
            "bid amount 1500.00 must be higher than current price 2000.00");
  now = kStart + 51;
  EXPECT_EQ(Bid(R"({"auction_id":"x","amount":2500})"), "auction x has ended");
}

TEST_F(EngineTest, UnreadableStoredStateIsReplacedByANewAuction) {
  MakeVelmora();
  // Stores a plain number where an auction state is expected; the engine cannot read it as one and
  // opens a fresh auction over it.
  ASSERT_FALSE(repo->SaveAuctionState(platform::Context::Background(), "x", 42));
  EXPECT_EQ(Bid(R"({"auction_id":"x","amount":1500})"), "");
  EXPECT_EQ(Stored("x")->CurrentPrice, 1500);
}

TEST_F(EngineTest, LogLineEscapesPeerText) {
  MakeVelmora();
  // The log line escapes the newline and carriage return in the ids, while the JSON update keeps
  // them as JSON escapes.
  EXPECT_EQ(Bid(R"({"auction_id":"a\nb","user_id":"u\r1","amount":1500})"), "");
  EXPECT_EQ(logs, (std::vector<std::string>{"Bid accepted: u\\r1 for 1500.00 on item a\\nb\n"}));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find(R"("auction_id":"a\nb")"), std::string::npos) << "the update keeps it";
}

TEST_F(EngineTest, AuctionLimitRefusesNewIdsOnly) {
  // With a limit of 2, a and b fill the slots (b through a refused bid), so c is refused and
  // nothing is stored for it.
  MakeVelmora(2);
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "");
  EXPECT_NE(Bid(R"({"auction_id":"b","amount":900})"), "");
  EXPECT_EQ(Bid(R"({"auction_id":"c","amount":1500})"), "auction limit reached");
  EXPECT_EQ(StoredText("c"), "<none>");
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1600})"), "") << "known auctions keep working";
  EXPECT_EQ(Bid(R"({"auction_id":"b","amount":1600})"), "");
}

// The lock-out: once every slot had been used, new auctions were refused for the life of
// the process, however long ago the kept ones had ended.
TEST_F(EngineTest, AtTheLimitAnEndedAuctionMakesRoom) {
  // a ends at kStart+3600 and b at kStart+3610. While both are live c is refused; once a's end has
  // passed, a is removed from the store to admit c.
  MakeVelmora(2);
  Open("a");
  now += 10;
  Open("b");
  now = kStart + 3600;  // a ends this second: still live
  EXPECT_EQ(Bid(R"({"auction_id":"c","amount":1500})"), "auction limit reached");
  now += 1;  // a has ended, b has not
  EXPECT_EQ(Bid(R"({"auction_id":"c","amount":1500})"), "");
  EXPECT_EQ(StoredText("a"), "<none>") << "the ended auction left the store too";
  EXPECT_EQ(Stored("b")->EndTime, kStart + 3610);
  EXPECT_EQ(Bid(R"({"auction_id":"d","amount":1500})"), "auction limit reached")
      << "b and c are live";

  now = kStart + 3611;  // b has ended
  // At kStart+3611 b has ended, so a new auction under the id a takes b's slot, with end
  // kStart+3611+3600.
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1100})"), "")
      << "a removed auction's id opens a new auction";
  EXPECT_EQ(StoredText("a"),
            R"({"current_price":1100,"highest_bidder":"","end_time":1700007211,"is_active":true})");
  EXPECT_EQ(StoredText("b"), "<none>");
}

// The same order as a Redis sorted set keeps: end time, then the id's bytes as unsigned.
TEST_F(EngineTest, RemovalTakesTheOldestEndFirstThenTheSmallestId) {
  // With a limit of 4, late ends at kStart+3600 while b, the accented id and a share kStart+3605.
  // Each new id n1 to n4 removes one of them: late first by end time, then a, b and the accented
  // id by byte order.
  MakeVelmora(4);
  const std::string accented = "\xc3\xa9";  // above every ASCII byte
  Open("late");
  now += 5;
  Open("b");
  Open(accented);
  Open("a");
  now += 7200;  // all four have ended
  std::vector<std::vector<std::string>> kept;
  for (const char* id : {"n1", "n2", "n3", "n4"}) {
    Open(id);
    std::vector<std::string> ids;
    for (const std::string& old :
         {std::string("late"), std::string("a"), std::string("b"), accented}) {
      if (Stored(old)) ids.push_back(old);
    }
    kept.push_back(ids);
  }
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{
                      {"a", "b", accented}, {"b", accented}, {accented}, {}}));
}

TEST_F(EngineTest, EndedAuctionsAnswerAsBeforeUntilRemoved) {
  // With a limit of 2, a's end passes. The first bid after it gets "has ended" and later ones "is
  // closed". a is removed only when c needs its slot, after which a new a exceeds the limit.
  MakeVelmora(2);
  Open("a");
  now = kStart + 3601;
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction a has ended");
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction a is closed");
  EXPECT_EQ(Bid(R"({"auction_id":"b","amount":1500})"), "") << "a slot was still free";
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction a is closed")
      << "nothing is removed while there is room";
  EXPECT_EQ(Bid(R"({"auction_id":"c","amount":1500})"), "") << "the closed one makes room";
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction limit reached")
      << "b and c are live; a is gone";
}

TEST_F(EngineTest, RetentionRemovesAnEndedAuctionThatLongAfterItsEnd) {
  // With 60 s retention, an ended auction becomes due once now reaches its end plus 60: a at
  // kStart+3660 and b at kStart+3760.
  MakeVelmora(1000000, std::chrono::seconds(60));
  Open("a");
  now += 100;
  Open("b");
  now = kStart + 3600 + 59;  // a: 59 s after its end
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction a has ended");
  now += 1;
  // The engine's StoredText returns a null pointer for an id it does not hold.
  ASSERT_NE(velmora->StoredText("b"), nullptr);
  EXPECT_EQ(velmora->StoredText("a"), nullptr) << "a read finds it due and removes it";
  EXPECT_EQ(StoredText("a"), "<none>");
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "") << "the id opens a new auction";
  EXPECT_EQ(Stored("a")->EndTime, kStart + 3660 + 3600);

  now = kStart + 100 + 3600 + 60;  // b is due; nothing reads or bids on b itself
  EXPECT_EQ(Bid(R"({"auction_id":"c","amount":1500})"), "");
  EXPECT_EQ(StoredText("b"), "<none>") << "any bid removes what is due";
}

TEST_F(EngineTest, WithoutRetentionEndedAuctionsStayWhileThereIsRoom) {
  MakeVelmora();
  Open("a");
  // With zero retention, the ended auction is still readable a year after it opened.
  now += 365 * 24 * 3600;
  EXPECT_EQ(Bid(R"({"auction_id":"a","amount":1500})"), "auction a has ended");
  EXPECT_NE(velmora->StoredText("a"), nullptr);
}

TEST_F(EngineTest, ReadsListLiveAuctionsSoonestFirstAndCountBothKinds) {
  MakeVelmora();
  // old ends at kStart+3600, z and m at kStart+5400, and a at kStart+5401. Live lists by end time,
  // breaking ties by id, so m comes before z.
  Open("old");
  now += 1800;
  Open("z");
  Open("m");
  now += 1;
  Open("a");
  now = kStart + 3601;  // old has ended
  EXPECT_EQ(LiveIds(), (std::vector<std::string>{"m", "z", "a"}));
  EXPECT_EQ(LiveIds(2), (std::vector<std::string>{"m", "z"}));
  EXPECT_EQ(LiveIds(0), (std::vector<std::string>{}));
  // Live also reports the clock value it used, and each auction's stored text through a pointer.
  auto live = velmora->Live(1);
  EXPECT_EQ(live.now, now);
  ASSERT_EQ(live.auctions.size(), 1u);
  EXPECT_EQ(*live.auctions[0].text, StoredText("m")) << "the stored text itself";
  EXPECT_EQ(*velmora->StoredText("old"), StoredText("old")) << "ended and kept: still readable";
  EXPECT_EQ(velmora->StoredText("never"), nullptr);
  EXPECT_EQ(StoredText("never"), "<none>") << "reading opens nothing";
  // Counts splits the kept auctions into live and ended at the current clock.
  auto counts = velmora->Counts();
  EXPECT_EQ(counts.live, 3u);
  EXPECT_EQ(counts.ended, 1u);
  now = kStart + 1800 + 3600;  // z and m end in this second: still live
  EXPECT_EQ(LiveIds(), (std::vector<std::string>{"m", "z", "a"}));
  now += 1;
  EXPECT_EQ(LiveIds(), (std::vector<std::string>{"a"}));
  counts = velmora->Counts();
  EXPECT_EQ(counts.live, 1u);
  EXPECT_EQ(counts.ended, 3u);
}

TEST_F(EngineTest, HoldsTheLockUntilTheHubTakesTheUpdate) {
  MakeVelmora();
  // Both bids start before any update is taken. The first, accepted, holds the lock while its
  // update waits for the hub, so the second is judged only after TakeUpdates releases it.
  auto first = Start(R"({"auction_id":"a","user_id":"u1","amount":1500})");
  auto second = Start(R"({"auction_id":"a","user_id":"u2","amount":1500})");
  EXPECT_FALSE(first->has_value()) << "an accepted bid returns only once the hub took its update";
  EXPECT_FALSE(second->has_value()) << "other bids wait for the lock meanwhile";
  TakeUpdates();
  EXPECT_EQ(*first, "");
  EXPECT_EQ(*second, "bid amount 1500.00 must be higher than current price 1500.00")
      << "of two equal bids exactly one is accepted";
  EXPECT_EQ(updates.size(), 1u);
}

TEST_F(EngineTest, TimestampIsTakenBeforeTheLock) {
  MakeVelmora();
  // The second bid is waiting on the lock when the clock moves by 7, yet its update carries
  // kStart, so its time was read when ProcessBid began.
  auto first = Start(R"({"auction_id":"a","amount":1500})");
  auto second = Start(R"({"auction_id":"a","amount":1600})");
  now += 7;
  TakeUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[1].find("\"timestamp\":1700000000"), std::string::npos) << updates[1];
}

}  // namespace
