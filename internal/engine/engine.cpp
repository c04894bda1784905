/*
 * Decides bids for the service. After decoding, a bid either goes to the Redis store's DecideBid
 * or is decided here under the async mutex, which is held until the hub has taken the update.
 * Decisions here run: sweep expired auctions, find or open the auction, check it is active, not
 * ended and outbid, then update, save and broadcast. The auctions map and the ends index are kept
 * in step: every insertion adds both, and removal drops the index entry before erasing the map
 * entry whose key the index views. StoredText, Live and Counts sweep first and then read without
 * waiting.
 */
#include "internal/engine/engine.h"

#include <chrono>
#include <utility>

#include "internal/engine/messages.h"
#include "internal/metrics/metrics.h"
#include "platform/context.h"
#include "platform/log.h"

namespace velmora::engine {

namespace log = platform::log;
using repository::AuctionState;

namespace {

using metrics::BidResult;

// Times a bid from its arrival to its decision, for as long as it lives.
class DecisionTimer {
 public:
  // Records its duration when destroyed, so every return path of ProcessBid is timed, including
  // invalid payloads and Redis decisions.
  explicit DecisionTimer(metrics::Histogram& seconds) : seconds_(seconds) {}
  ~DecisionTimer() { seconds_.ObserveDuration(std::chrono::steady_clock::now() - started_); }

 private:
  metrics::Histogram& seconds_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The ids are escaped and the amount is shown with two decimals.
void LogAccepted(const Bid& bid) {
  log::Print("Bid accepted: " + log::Escape(bid.UserID) + " for " + log::Fixed2(bid.Amount) +
             " on item " + log::Escape(bid.AuctionID));
}

}  // namespace

// duration_cast truncates, so 12.9 seconds reads as 12.
std::int64_t SystemClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Velmora::Velmora(std::shared_ptr<hub::Hub> h, std::shared_ptr<repository::MemoryRepository> r,
                 Options options)
    : hub(std::move(h)), repo(std::move(r)), options(std::move(options)) {}

std::shared_ptr<Velmora> NewVelmora(std::shared_ptr<hub::Hub> h,
                                    std::shared_ptr<repository::MemoryRepository> r,
                                    Options options) {
  return std::make_shared<Velmora>(std::move(h), std::move(r), std::move(options));
}

// Each ProcessBid outcome passes through here exactly once, on its return path.
platform::Error Velmora::Counted(BidResult result, platform::Error error) {
  hub->Metrics.CountBid(result);
  return error;
}

boost::asio::awaitable<platform::Error> Velmora::ProcessBid(std::string payload) {
  DecisionTimer timer(hub->Metrics.bidDecisionSeconds);
  auto decoded = DecodeBid(payload);
  if (decoded.error)
    co_return Counted(BidResult::kInvalidPayload, InvalidBidPayload(decoded.error));
  Bid bid = std::move(decoded.value);
  // Redis decides before any local timestamp or lock, since the time of the decision is the
  // store's.
  if (options.redis) co_return co_await decideInRedis(bid);
  bid.Timestamp = options.clock();

  // Held to the end of the coroutine, across the broadcast await, so updates reach the hub in
  // decision order.
  auto guard = co_await mutex.Lock();

  // Sweeping before the lookup means a bid on an expired id opens a fresh auction at the opening
  // price.
  removeExpired(options.clock());
  AuctionState* auction = findOrOpen(bid.AuctionID);
  if (auction == nullptr) co_return Counted(BidResult::kLimitReached, AuctionLimitReached());
  if (!auction->IsActive) co_return Counted(BidResult::kClosed, AuctionClosed(bid.AuctionID));
  // Strictly less: with EndTime 5000, a bid at clock 5000 still counts, but one at 5001 marks the
  // auction inactive. Later bids then get kClosed instead of kEnded.
  if (auction->EndTime < options.clock()) {
    auction->IsActive = false;
    save(bid.AuctionID, *auction, false);
    co_return Counted(BidResult::kEnded, AuctionEnded(bid.AuctionID));
  }
  // Equal amounts are refused: at price 1000, a bid of 1000 is too low and 1000.01 is accepted.
  if (bid.Amount <= auction->CurrentPrice) {
    co_return Counted(BidResult::kTooLow, BidTooLow(bid.Amount, auction->CurrentPrice));
  }

  // The map is updated before saving, so a failed save is only logged and the accepted bid stands
  // in memory.
  auction->CurrentPrice = bid.Amount;
  auction->HighestBidder = bid.UserID;
  LogAccepted(bid);
  save(bid.AuctionID, *auction, true);

  co_await hub->Broadcast.Send(std::make_shared<const std::string>(EncodeUpdate(bid)));
  co_return Counted(BidResult::kAccepted, platform::Error());
}

// In Redis the decision and its time are the server's; the update comes back through the
// store's feed, to this instance's clients as to every other's.
boost::asio::awaitable<platform::Error> Velmora::decideInRedis(const Bid& bid) {
  using Verdict = repository::Decision::Verdict;
  UpdateAroundTimestamp update = EncodeUpdateAroundTimestamp(bid);
  // The update is sent in two pieces around the timestamp, so the store can write its own time
  // between them.
  repository::Decision decision = co_await options.redis->DecideBid(
      bid.AuctionID, bid.UserID, bid.Amount, update.before, update.after);
  switch (decision.verdict) {
    case Verdict::kAccepted:
      LogAccepted(bid);
      co_return Counted(BidResult::kAccepted, platform::Error());
    case Verdict::kClosed:
      co_return Counted(BidResult::kClosed, AuctionClosed(bid.AuctionID));
    case Verdict::kEnded:
      co_return Counted(BidResult::kEnded, AuctionEnded(bid.AuctionID));
    case Verdict::kTooLow:
      co_return Counted(BidResult::kTooLow, BidTooLow(bid.Amount, decision.currentPrice));
    case Verdict::kLimitReached:
      co_return Counted(BidResult::kLimitReached, AuctionLimitReached());
    case Verdict::kTimedOut:
      co_return Counted(BidResult::kStoreTimedOut, StoreTimedOut());
    // Counted apart from a timeout, but the bidder sees the same StoreTimedOut error.
    case Verdict::kUnanswered:
      co_return Counted(BidResult::kStoreUnanswered, StoreTimedOut());
    case Verdict::kUnavailable:
      // kUnavailable, and any verdict the switch does not list, ends at the final return.
      break;
  }
  co_return Counted(BidResult::kStoreUnavailable, StoreUnavailable());
}

AuctionState* Velmora::findOrOpen(const std::string& auctionID) {
  // Known ids skip the capacity check; only a new id can be refused.
  if (auto found = auctions.find(auctionID); found != auctions.end()) return &found->second;
  // For example, with maxAuctions 3 and three kept auctions all still live, nothing is removed and
  // the bid is refused.
  if (auctions.size() >= options.maxAuctions && !removeOldestEnded(options.clock())) {
    return nullptr;
  }

  // A state already in the store is loaded with its stored end time instead of being reopened.
  auto stored = repo->GetAuctionState(platform::Context::Background(), auctionID);
  if (!stored.error && stored.value) {
    auto& [id, state] = *auctions.emplace(auctionID, std::move(*stored.value)).first;
    // id is a reference to the map's key, so the index views memory the map owns.
    ends.Add(state.EndTime, id);
    return &state;
  }
  auto& [id, opened] = *auctions.try_emplace(auctionID).first;
  // A new auction starts at 1000 with no bidder, ends an hour from now and is active. Its first
  // save is not logged on failure.
  opened = AuctionState{openingPrice, "", options.clock() + auctionLifetime, true};
  ends.Add(opened.EndTime, id);
  save(auctionID, opened, false);
  return &opened;
}

void Velmora::removeExpired(std::int64_t now) {
  // Zero or negative retention disables the sweep; ended auctions then leave only through
  // removeOldestEnded.
  if (options.auctionRetention.count() <= 0) return;
  const std::int64_t retention = options.auctionRetention.count();
  // Every auction is removed once, so the sweep costs O(log n) per auction over its life.
  while (auto oldest = ends.Oldest()) {
    // The index is ordered by end time, so the loop stops at the first unexpired entry. With
    // retention 600 and end 1000, now 1599 keeps the auction and 1600 removes it.
    if (now - oldest->first < retention) return;
    remove(oldest->second);
  }
}

bool Velmora::removeOldestEnded(std::int64_t now) {
  auto oldest = ends.Oldest();
  // An end time equal to now still counts as live, matching ProcessBid's strict test; at most one
  // auction is removed.
  if (!oldest || oldest->first >= now) return false;
  remove(oldest->second);
  return true;
}

void Velmora::remove(std::string_view auctionID) {
  // The view may point into the map key it names, so it is copied before anything is erased.
  auto found = auctions.find(std::string(auctionID));
  if (found == auctions.end()) return;
  // The index's entry and the id it names are views of the map's key: drop them first.
  ends.Remove(found->second.EndTime, found->first);
  // The stored state is deleted too, so a later bid for this id opens a fresh auction.
  repo->DeleteAuctionState(platform::Context::Background(), found->first);
  auctions.erase(found);
}

std::shared_ptr<const std::string> Velmora::StoredText(std::string_view auctionID) {
  removeExpired(options.clock());
  // Only auctions still kept in memory get text; anything else gives null without reading the
  // store.
  if (!auctions.contains(std::string(auctionID))) return nullptr;
  return repo->GetAuctionText(platform::Context::Background(), auctionID);
}

repository::LiveAuctions Velmora::Live(std::size_t limit) {
  repository::LiveAuctions live;
  // One reading of the clock serves the sweep, the live filter and the reported time, so they
  // agree.
  live.now = options.clock();
  removeExpired(live.now);
  ends.VisitFrom(live.now, limit, [&](const EndIndex::Entry& entry) {
    // An entry without stored text is skipped but still uses up one of the limit, so fewer than
    // limit may come back.
    auto text = repo->GetAuctionText(platform::Context::Background(), entry.second);
    if (text) live.auctions.push_back({std::string(entry.second), std::move(text)});
  });
  return live;
}

AuctionCounts Velmora::Counts() {
  const std::int64_t now = options.clock();
  removeExpired(now);
  AuctionCounts counts;
  // For example, with ends {900, 1000, 1100} and now 1000, one has ended and two are live.
  counts.ended = ends.CountEndingBefore(now);
  counts.live = ends.Size() - counts.ended;
  return counts;
}

void Velmora::save(const std::string& auctionID, const AuctionState& state, bool logFailure) {
  platform::Error error = repo->SaveAuctionState(platform::Context::Background(), auctionID, state);
  // When logFailure is false, a failed save is dropped without any trace.
  if (error && logFailure)
    log::Print("Error saving state to Redis: " + log::Escape(error.Message()));
}

}  // namespace velmora::engine
