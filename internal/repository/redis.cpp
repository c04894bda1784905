#include "internal/repository/redis.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "platform/json/encode.h"
#include "platform/log.h"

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
  const std::string& word = reply.elements[0].text;
  const std::size_t size = reply.elements.size();
  if (word == "accepted" && size == 2) return Decision{Verdict::kAccepted};
  if (word == "closed" && size == 1) return Decision{Verdict::kClosed};
  if (word == "ended" && size == 1) return Decision{Verdict::kEnded};
  if (word == "limit" && size == 1) return Decision{Verdict::kLimitReached};
  if (word == "low" && size == 2) {
    if (auto price = ReadPrice(reply.elements[1].text)) return Decision{Verdict::kTooLow, *price};
  }
  return {};
}

std::string Describe(const redis::Reply& reply) {
  if (reply.IsError()) return reply.text;
  return "a reply the bid function does not give";
}

}  // namespace

RedisRepository::RedisRepository(asio::any_io_executor executor, redis::Address address,
                                 RedisOptions options)
    : options_(options) {
  redis::ClientOptions calls;
  calls.name = "velmora";
  // Loaded on every connection, so that a server restarted without its data, or one that
  // never had the function, has it before the first bid.
  calls.prepare = [](redis::Conn& conn) -> asio::awaitable<platform::Error> {
    std::vector<std::string> load{"FUNCTION", "LOAD", "REPLACE", std::string(bidFunctionSource)};
    co_return redis::ErrorOf(co_await conn.Call(std::move(load), std::chrono::seconds(2)));
  };
  calls_ = redis::NewClient(executor, address, std::move(calls));
  redis::ClientOptions feed;
  feed.name = "velmora-feed";
  feed_ = redis::NewClient(executor, std::move(address), std::move(feed));
}

std::shared_ptr<RedisRepository> NewRedisRepository(asio::any_io_executor executor,
                                                    redis::Address address, RedisOptions options) {
  return std::make_shared<RedisRepository>(std::move(executor), std::move(address), options);
}

void RedisRepository::Start() {
  calls_->Start();
  feed_->Start();
}

asio::awaitable<Decision> RedisRepository::DecideBid(std::string_view auctionID,
                                                     std::string_view userID, double amount,
                                                     std::string_view updateBefore,
                                                     std::string_view updateAfter) {
  if (!feedPositioned_) co_return Decision{Verdict::kUnavailable};
  // Every text spliced into the stored JSON is our encoder's.
  auto amountText = platform::json::Encode(amount);
  auto bidderText = platform::json::Encode(userID);
  auto openingText = platform::json::Encode(options_.openingPrice);
  if (amountText.error || bidderText.error || openingText.error)
    co_return Decision{Verdict::kUnavailable};

  std::string stateKey = "auction:";
  stateKey += auctionID;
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
  redis::CallResult result = co_await calls_->Call(std::move(call), options_.callTimeout);
  if (result.failure == redis::Failure::kNone) {
    metrics::service.redisBidCallSeconds.ObserveDuration(std::chrono::steady_clock::now() - sent);
  }

  switch (result.failure) {
    case redis::Failure::kUnavailable:
      co_return Decision{Verdict::kUnavailable};
    case redis::Failure::kTimedOut:
      co_return Decision{Verdict::kTimedOut};
    case redis::Failure::kNone:
      break;
  }
  if (auto decision = ReadDecision(result.reply)) co_return *decision;
  // A wrong server, or one that lost the function: start afresh on a new connection.
  calls_->Drop(platform::Error("unexpected reply to a bid: " + Describe(result.reply)));
  co_return Decision{Verdict::kUnavailable};
}

}  // namespace velmora::repository
