/*
 * Decides bids through a Redis function and tracks whether the server can take them. The
 * constructor sets up two clients: one for calls, whose connections are prepared by loading the
 * bid function, and one for the update feed. Both share a sentinel when sentinels are given. Start
 * must run before use, and it also spawns a loop that watches for a replica being promoted.
 * DecideBid encodes the bid, calls the function with a timeout, records the round trip and turns
 * the reply into a Decision. Error replies and unreadable replies update the shared server state
 * and drop the connection when needed.
 */
#include "internal/repository/redis.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "platform/json/encode.h"
#include "platform/log.h"
#include "platform/redis/sentinel.h"

namespace velmora::repository {

namespace asio = boost::asio;
namespace log = platform::log;
namespace redis = platform::redis;
using Verdict = Decision::Verdict;

namespace {

// The price the function returns with a refusal: a text that one of our calls wrote.
std::optional<double> ReadPrice(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects partial parses such as "12.5x", as well as NaN and infinity, so only a whole finite
  // number counts as a price.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return {};
  return value;
}

// The function's answer: {"accepted", time}, {"closed"}, {"ended"}, {"low", price} or
// {"limit"}; nothing for any other reply.
std::optional<Decision> ReadDecision(const redis::Reply& reply) {
  if (reply.type != redis::Reply::Type::kArray || reply.elements.empty()) return {};
  for (const auto& element : reply.elements) {
    if (!element.IsText()) return {};
  }
  // The first word together with the element count picks the verdict: {"low", "12.5"} gives
  // kTooLow at 12.5, while {"low"} alone falls through to nothing.
  const std::string& word = reply.elements[0].text;
  const std::size_t size = reply.elements.size();
  // The second element of an accepted reply is checked for presence but not read.
  if (word == "accepted" && size == 2) return Decision{Verdict::kAccepted};
  if (word == "closed" && size == 1) return Decision{Verdict::kClosed};
  if (word == "ended" && size == 1) return Decision{Verdict::kEnded};
  if (word == "limit" && size == 1) return Decision{Verdict::kLimitReached};
  if (word == "low" && size == 2) {
    // An unreadable price makes the whole reply unreadable.
    if (auto price = ReadPrice(reply.elements[1].text)) return Decision{Verdict::kTooLow, *price};
  }
  return {};
}

// How often a replica is asked whether it has become a master.
constexpr std::chrono::seconds roleCheckInterval{5};

// The reply's error code, its first word ("OOM", "READONLY", "ERR").
std::string_view ErrorCode(const redis::Reply& error) {
  std::string_view text = error.text;
  // With no space, find gives npos and substr keeps the whole text, so a bare "OOM" stays "OOM".
  return text.substr(0, text.find(' '));
}

}  // namespace

RedisRepository::RedisRepository(asio::any_io_executor executor, redis::Address address,
                                 RedisOptions options, metrics::ServiceMetrics& metrics)
    : options_(options), metrics_(metrics) {
  redis::ClientOptions calls;
  calls.name = "velmora";
  calls.tls = options.tls;
  // The prepare step works on the repository's server state, so a function loaded there is seen by
  // NotReady and DecideBid.
  calls.prepare = [server = server_](redis::Conn& conn) -> asio::awaitable<platform::Error> {
    co_return co_await PrepareBidsConnection(conn, bidFunctionSource, *server);
  };
  redis::ClientOptions feed;
  feed.name = "velmora-feed";
  feed.tls = options.tls;
  // Both clients share one sentinel, so they follow the same master.
  if (!address.sentinels.empty()) {
    sentinel_ =
        std::make_shared<redis::Sentinel>(executor, address, std::chrono::seconds(2), options.tls);
    calls.sentinel = feed.sentinel = sentinel_;
  }
  calls_ = redis::NewClient(executor, address, std::move(calls));
  // The first client gets a copy of address and the second takes it by move, so these two lines
  // must stay in this order.
  feed_ = redis::NewClient(executor, std::move(address), std::move(feed));
}

std::shared_ptr<RedisRepository> NewRedisRepository(asio::any_io_executor executor,
                                                    redis::Address address, RedisOptions options,
                                                    metrics::ServiceMetrics& metrics) {
  return std::make_shared<RedisRepository>(std::move(executor), std::move(address), options,
                                           metrics);
}

void RedisRepository::Start() {
  if (sentinel_) sentinel_->Start();
  calls_->Start();
  feed_->Start();
  // The role watch is detached and loops forever on the calls client's executor.
  asio::co_spawn(calls_->Executor(), watchRole(), asio::detached);
}

std::string RedisRepository::NotReady() const {
  // Checks run in order: a known master, both connections, a writable server, a loaded function,
  // then a positioned feed. The first one that fails names the reason; an empty string means
  // ready.
  if (sentinel_ && !sentinel_->Known()) return "redis: no master";
  if (!calls_->Connected() || !feed_->Connected()) return "redis: connecting";
  if (server_->replica) return "redis: read-only replica";
  if (!server_->functionLoaded) return "redis: bid function not loaded";
  if (!feedPositioned_) return "redis: update feed starting";
  return {};
}

asio::awaitable<void> RedisRepository::watchRole() {
  asio::steady_timer pause(calls_->Executor());
  for (;;) {
    pause.expires_after(roleCheckInterval);
    co_await pause.async_wait(asio::use_awaitable);
    // Only a server last seen as a replica, with a live connection, is asked; otherwise the loop
    // just sleeps again.
    if (!server_->replica || !calls_->Connected()) continue;
    // A replica promoted in place: a new connection loads the function there.
    std::shared_ptr<redis::Conn> conn = co_await calls_->Connection();
    // An unknown answer, an empty optional, is treated like false.
    if (co_await IsMaster(*conn) == std::optional<bool>(true))
      conn->Close(platform::Error("the server has become a master"));
  }
}

Decision RedisRepository::refused(const redis::Reply& error) {
  std::string_view code = ErrorCode(error);
  // READONLY marks the server as a replica, which NotReady reports and watchRole then polls.
  if (code == "READONLY") server_->replica = true;
  if (refusals_.Allow()) log::Print("Redis: " + log::Escape(error.text));
  // A server that lost the function (FUNCTION FLUSH) gets it again with a new connection.
  if (error.text.find("Function not found") != std::string::npos) {
    server_->functionLoaded = false;
    calls_->Drop(platform::Error("the bid function is missing"));
  }
  return Decision{Verdict::kUnavailable};
}

asio::awaitable<Decision> RedisRepository::DecideBid(std::string_view auctionID,
                                                     std::string_view userID, double amount,
                                                     std::string_view updateBefore,
                                                     std::string_view updateAfter) {
  // Refused until the update feed is positioned, matching the last check in NotReady.
  if (!feedPositioned_) co_return Decision{Verdict::kUnavailable};
  // Every text spliced into the stored JSON is our encoder's.
  auto amountText = platform::json::Encode(amount);
  auto bidderText = platform::json::Encode(userID);
  auto openingText = platform::json::Encode(options_.openingPrice);
  // A failure to encode any of the three is reported as kUnavailable.
  if (amountText.error || bidderText.error || openingText.error)
    co_return Decision{Verdict::kUnavailable};

  std::string stateKey = "auction:";
  stateKey += auctionID;
  // FCALL with 4 keys (the auction's state key and three fixed keys), followed by ten arguments.
  std::vector<std::string> call{"FCALL",
                                std::string(bidFunctionName),
                                "4",
                                std::move(stateKey),
                                std::string(auctionEndsKey),
                                std::string(updateStreamKey),
                                std::string(updateEpochKey),
                                std::move(amountText.value),
                                std::move(bidderText.value),
                                std::to_string(options_.maxAuctions),
                                std::string(updateBefore),
                                std::string(updateAfter),
                                std::move(openingText.value),
                                std::to_string(options_.auctionLifetime),
                                std::to_string(options_.streamLength),
                                std::string(auctionID),
                                std::to_string(options_.auctionRetention)};
  const auto sent = std::chrono::steady_clock::now();
  // The metrics, not the repository: a late reply may come after the repository has gone.
  auto observe = [sent, &seconds = metrics_.redisBidCallSeconds] {
    seconds.ObserveDuration(std::chrono::steady_clock::now() - sent);
  };
  // A reply after the call timed out still tells how long the server took.
  redis::CallResult result = co_await calls_->Call(std::move(call), options_.callTimeout,
                                                   [observe](const redis::Reply&) { observe(); });
  // A reply in time is observed here; the callback passed above covers replies that arrive after
  // the timeout.
  if (result.failure == redis::Failure::kNone) observe();

  switch (result.failure) {
    case redis::Failure::kUnavailable:
      co_return Decision{Verdict::kUnavailable};
    case redis::Failure::kTimedOut:
      co_return Decision{Verdict::kTimedOut};
    case redis::Failure::kUnanswered:
      co_return Decision{Verdict::kUnanswered};
    case redis::Failure::kNone:
      break;
  }
  // refused may mark a replica or a lost function, and it always yields kUnavailable.
  if (result.reply.IsError()) co_return refused(result.reply);
  if (auto decision = ReadDecision(result.reply)) {
    // Only a writable server with the function decides.
    server_->replica = false;
    server_->functionLoaded = true;
    co_return *decision;
  }
  // A wrong server: start afresh on a new connection.
  calls_->Drop(platform::Error("unexpected reply to a bid"));
  co_return Decision{Verdict::kUnavailable};
}

}  // namespace velmora::repository
