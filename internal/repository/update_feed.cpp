// The update feed: every instance reads the group's update stream on a connection of its
// own and hands each update to its clients, in the stream's order.
//
// Entry ids are "<epoch>-<n>" (see bid.lua). Within an epoch the feed reads on from the
// last entry it delivered. A stream that was lost and started again comes back under
// another epoch: a higher one is seen in the entries themselves, since the read asks for
// every id above the last; a lower one (a server whose clock went back) is found by asking
// for the epoch whenever a read comes back empty and at each reconnect. Either way the new
// stream is delivered from its first entry.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/repository/redis.h"
#include "platform/log.h"

namespace velmora::repository {

namespace asio = boost::asio;
namespace log = platform::log;
namespace redis = platform::redis;

namespace {

// A blocking read returns after this long without updates, so that a silent server is
// noticed; its reply may take this much longer before the connection is given up.
constexpr std::chrono::milliseconds readBlock{1000};
constexpr std::chrono::seconds readGrace{2};
constexpr std::size_t readBatch = 1000;

struct StreamID {
  std::uint64_t epoch = 0;
  std::uint64_t n = 0;

  std::string Text() const { return std::to_string(epoch) + "-" + std::to_string(n); }
};

struct Entry {
  StreamID id;
  std::string update;
};

std::optional<std::uint64_t> ReadNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || stop != text.data() + text.size() || text.empty()) return {};
  return value;
}

std::optional<StreamID> ReadID(const redis::Reply& id) {
  if (!id.IsText()) return {};
  std::string_view text = id.text;
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {};
  auto epoch = ReadNumber(text.substr(0, dash));
  auto n = ReadNumber(text.substr(dash + 1));
  if (!epoch || !n) return {};
  return StreamID{*epoch, *n};
}

// [[id, [field, value, ...]], ...] into entries; nothing when the reply has another shape.
std::optional<std::vector<Entry>> ReadEntries(const redis::Reply& list) {
  if (list.type != redis::Reply::Type::kArray) return {};
  std::vector<Entry> entries;
  for (const auto& item : list.elements) {
    if (item.type != redis::Reply::Type::kArray || item.elements.size() != 2) return {};
    auto id = ReadID(item.elements[0]);
    const auto& fields = item.elements[1].elements;
    if (!id || fields.size() != 2 || !fields[1].IsText()) return {};
    entries.push_back({*id, fields[1].text});
  }
  return entries;
}

// XREAD's reply: nil when nothing came, else [[stream, entries]].
std::optional<std::vector<Entry>> ReadStreamReply(const redis::Reply& reply) {
  if (reply.type == redis::Reply::Type::kNil) return std::vector<Entry>{};
  if (reply.type != redis::Reply::Type::kArray || reply.elements.size() != 1) return {};
  const auto& stream = reply.elements[0];
  if (stream.type != redis::Reply::Type::kArray || stream.elements.size() != 2) return {};
  return ReadEntries(stream.elements[1]);
}

platform::Error Unexpected(const redis::CallResult& result) {
  if (platform::Error error = redis::ErrorOf(result)) return error;
  return platform::Error("unexpected reply on the update feed");
}

// The stream's newest entry's id; none when the stream is empty or missing.
asio::awaitable<platform::Result<std::optional<StreamID>>> NewestID(redis::Conn& conn) {
  std::vector<std::string> newest{"XREVRANGE", std::string(updateStreamKey), "+", "-", "COUNT",
                                  "1"};
  auto result = co_await conn.Call(std::move(newest), readGrace);
  auto entries = result.failure == redis::Failure::kNone && !result.reply.IsError()
                     ? ReadEntries(result.reply)
                     : std::nullopt;
  if (!entries) co_return platform::Result<std::optional<StreamID>>{{}, Unexpected(result)};
  if (entries->empty()) co_return platform::Result<std::optional<StreamID>>{};
  co_return platform::Result<std::optional<StreamID>>{entries->front().id, {}};
}

// The stream's current epoch; none while no bid has been accepted since it was lost.
asio::awaitable<platform::Result<std::optional<std::uint64_t>>> CurrentEpoch(redis::Conn& conn) {
  using Outcome = platform::Result<std::optional<std::uint64_t>>;
  std::vector<std::string> get{"GET", std::string(updateEpochKey)};
  auto result = co_await conn.Call(std::move(get), readGrace);
  if (result.failure != redis::Failure::kNone || result.reply.IsError())
    co_return Outcome{{}, Unexpected(result)};
  if (result.reply.type == redis::Reply::Type::kNil) co_return Outcome{};
  auto epoch = result.reply.IsText() ? ReadNumber(result.reply.text) : std::nullopt;
  if (!epoch) co_return Outcome{{}, Unexpected(result)};
  co_return Outcome{epoch, {}};
}

// Entries the stream holds after `after`, as far as a reply without error tells.
asio::awaitable<std::uint64_t> EntriesAfter(redis::Conn& conn, StreamID after) {
  auto newest = co_await NewestID(conn);
  if (newest.error || !newest.value) co_return 0;
  if (newest.value->epoch != after.epoch) co_return newest.value->n + 1;
  co_return newest.value->n > after.n ? newest.value->n - after.n : 0;
}

}  // namespace

asio::awaitable<void> RedisRepository::FollowUpdates(
    std::function<asio::awaitable<void>(Message)> deliver) {
  StreamID after;                               // the read asks for the entries after this one
  std::optional<std::uint64_t> deliveredEpoch;  // the epoch of the last entry handed on

  // Looks for a stream that started again under a lower epoch than the one being read.
  auto checkEpoch = [&](redis::Conn& conn) -> asio::awaitable<platform::Error> {
    auto epoch = co_await CurrentEpoch(conn);
    if (epoch.error) co_return epoch.error;
    if (epoch.value && *epoch.value < after.epoch) {
      after = *epoch.value == 0
                  ? StreamID{}
                  : StreamID{*epoch.value - 1, std::numeric_limits<std::uint64_t>::max()};
    }
    co_return platform::Error();
  };

  for (;;) {
    std::shared_ptr<redis::Conn> conn = co_await feed_->Connection();
    platform::Error error;
    if (!feedPositioned_) {
      auto newest = co_await NewestID(*conn);
      error = newest.error;
      if (!error && newest.value) {
        after = *newest.value;
        deliveredEpoch = after.epoch;
      }
    } else {
      error = co_await checkEpoch(*conn);
    }
    if (error) {
      conn->Close(error);
      continue;
    }
    feedPositioned_ = true;

    while (conn->Open()) {
      std::vector<std::string> read{"XREAD",
                                    "COUNT",
                                    std::to_string(readBatch),
                                    "BLOCK",
                                    std::to_string(readBlock.count()),
                                    "STREAMS",
                                    std::string(updateStreamKey),
                                    after.Text()};
      auto result = co_await conn->Call(std::move(read), readBlock + readGrace);
      if (result.failure == redis::Failure::kTimedOut) {
        conn->Close(platform::Error("update feed: no reply in time"));
        break;
      }
      if (result.failure != redis::Failure::kNone) break;
      auto entries = result.reply.IsError() ? std::nullopt : ReadStreamReply(result.reply);
      if (!entries) {
        conn->Close(Unexpected(result));
        break;
      }
      if (entries->empty()) {
        metrics::service.redisFeedLag.Set(0);
        if (platform::Error checked = co_await checkEpoch(*conn)) conn->Close(checked);
        continue;
      }
      // A full batch may have left more behind; anything less reached the end.
      const bool full = entries->size() == readBatch;
      for (Entry& entry : *entries) {
        if (deliveredEpoch && entry.id.epoch != *deliveredEpoch) {
          log::Print("Redis: update feed restarted");
        } else if (deliveredEpoch && entry.id.n > after.n + 1) {
          log::Print("Redis: update feed skipped " + std::to_string(entry.id.n - after.n - 1) +
                     " updates");
        }
        after = entry.id;
        deliveredEpoch = entry.id.epoch;
        co_await deliver(std::make_shared<const std::string>(std::move(entry.update)));
      }
      metrics::service.redisFeedLag.Set(
          static_cast<double>(full ? co_await EntriesAfter(*conn, after) : 0));
    }
  }
}

}  // namespace velmora::repository
