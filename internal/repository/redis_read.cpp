// The read side of the shared store: an auction's stored text, and the live auctions from
// the index of end times, read with plain commands that never change anything.

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "internal/repository/redis.h"

namespace velmora::repository {

namespace asio = boost::asio;
namespace redis = platform::redis;

namespace {

std::string StateKey(std::string_view auctionID) {
  std::string key = "auction:";
  key += auctionID;
  return key;
}

ReadFailure FailureOf(const redis::CallResult& result) {
  switch (result.failure) {
    case redis::Failure::kNone:
      break;
    case redis::Failure::kTimedOut:
    case redis::Failure::kUnanswered:
      return ReadFailure::kTimedOut;
    case redis::Failure::kUnavailable:
      return ReadFailure::kUnavailable;
  }
  // An error reply (a key of another type, say) is an answer that cannot be used.
  return result.reply.IsError() ? ReadFailure::kUnavailable : ReadFailure::kNone;
}

// Notes `failure` in `out`; true when there is one, so that the read gives up at once.
template <class T>
bool Failed(ReadResult<T>& out, ReadFailure failure) {
  out.failure = failure;
  return failure != ReadFailure::kNone;
}

// TIME's seconds: the first of its two texts.
std::optional<std::int64_t> ReadSeconds(const redis::Reply& reply) {
  if (reply.type != redis::Reply::Type::kArray || reply.elements.size() != 2 ||
      !reply.elements[0].IsText()) {
    return {};
  }
  const std::string& text = reply.elements[0].text;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  return seconds;
}

// The server's clock, in whole seconds.
asio::awaitable<ReadResult<std::int64_t>> ServerTime(redis::Client& calls,
                                                     redis::Duration timeout) {
  ReadResult<std::int64_t> out;
  std::vector<std::string> timeCall{"TIME"};
  redis::CallResult time = co_await calls.Call(std::move(timeCall), timeout);
  if (Failed(out, FailureOf(time))) co_return out;
  std::optional<std::int64_t> now = ReadSeconds(time.reply);
  if (now) {
    out.value = *now;
  } else {
    out.failure = ReadFailure::kUnavailable;
  }
  co_return out;
}

}  // namespace

asio::awaitable<ReadResult<std::shared_ptr<const std::string>>> RedisRepository::ReadAuction(
    std::string_view auctionID) {
  using Found = ReadResult<std::shared_ptr<const std::string>>;
  // Arguments are built before the await: GCC 12 cannot lower a braced list inside one.
  std::vector<std::string> get{"GET", StateKey(auctionID)};
  redis::CallResult got = co_await calls_->Call(std::move(get), options_.callTimeout);
  Found out;
  if (Failed(out, FailureOf(got))) co_return out;
  if (got.reply.type == redis::Reply::Type::kNil) co_return out;
  if (got.reply.type != redis::Reply::Type::kString) {
    out.failure = ReadFailure::kUnavailable;
    co_return out;
  }
  out.value = std::make_shared<const std::string>(std::move(got.reply.text));
  co_return out;
}

asio::awaitable<ReadResult<LiveAuctions>> RedisRepository::ReadLiveAuctions(std::size_t limit) {
  ReadResult<LiveAuctions> out;
  auto time = co_await ServerTime(*calls_, options_.callTimeout);
  if (Failed(out, time.failure)) co_return out;
  const std::int64_t now = time.value;
  out.value.now = now;

  // Live: the end time is now or later, as a bid in its end second is still taken.
  std::vector<std::string> range{
      "ZRANGE", std::string(auctionEndsKey), std::to_string(now), "+inf", "BYSCORE", "LIMIT",
      "0",      std::to_string(limit)};
  redis::CallResult ids = co_await calls_->Call(std::move(range), options_.callTimeout);
  if (Failed(out, FailureOf(ids))) co_return out;
  if (ids.reply.type != redis::Reply::Type::kArray && Failed(out, ReadFailure::kUnavailable)) {
    co_return out;
  }
  if (ids.reply.elements.empty()) co_return out;

  std::vector<std::string> mget{"MGET"};
  for (const redis::Reply& id : ids.reply.elements) {
    if (!id.IsText() && Failed(out, ReadFailure::kUnavailable)) co_return out;
    mget.push_back(StateKey(id.text));
  }
  redis::CallResult texts = co_await calls_->Call(std::move(mget), options_.callTimeout);
  if (Failed(out, FailureOf(texts))) co_return out;
  if ((texts.reply.type != redis::Reply::Type::kArray ||
       texts.reply.elements.size() != ids.reply.elements.size()) &&
      Failed(out, ReadFailure::kUnavailable)) {
    co_return out;
  }
  for (std::size_t i = 0; i < texts.reply.elements.size(); ++i) {
    redis::Reply& text = texts.reply.elements[i];
    // An index entry whose record has just expired is an auction that is gone.
    if (text.type != redis::Reply::Type::kString) continue;
    out.value.auctions.push_back({std::move(ids.reply.elements[i].text),
                                  std::make_shared<const std::string>(std::move(text.text))});
  }
  co_return out;
}

asio::awaitable<ReadResult<AuctionCounts>> RedisRepository::ReadAuctionCounts() {
  ReadResult<AuctionCounts> out;
  auto time = co_await ServerTime(*calls_, options_.callTimeout);
  if (Failed(out, time.failure)) co_return out;
  const std::int64_t now = time.value;

  // Ended: an end time before now ("(" makes the bound exclusive).
  std::vector<std::string> count{"ZCARD", std::string(auctionEndsKey)};
  std::string bound = std::to_string(now);
  bound.insert(bound.begin(), '(');
  std::vector<std::string> ended{"ZCOUNT", std::string(auctionEndsKey), "-inf", std::move(bound)};
  redis::CallResult all = co_await calls_->Call(std::move(count), options_.callTimeout);
  if (Failed(out, FailureOf(all))) co_return out;
  redis::CallResult before = co_await calls_->Call(std::move(ended), options_.callTimeout);
  if (Failed(out, FailureOf(before))) co_return out;
  if ((all.reply.type != redis::Reply::Type::kInteger ||
       before.reply.type != redis::Reply::Type::kInteger || before.reply.integer < 0 ||
       all.reply.integer < before.reply.integer) &&
      Failed(out, ReadFailure::kUnavailable)) {
    co_return out;
  }
  out.value.ended = static_cast<std::size_t>(before.reply.integer);
  out.value.live = static_cast<std::size_t>(all.reply.integer - before.reply.integer);
  co_return out;
}

}  // namespace velmora::repository
