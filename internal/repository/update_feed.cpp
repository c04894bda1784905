// The update feed: every instance reads the group's update stream on a connection of its
// own and hands each update to its clients, in the stream's order.
//
// Entry ids come from the server's clock, and each entry names the stream's epoch and its
// place n in that epoch (see bid.lua). The feed reads on from the last entry it delivered.
// A stream that was lost and started again shows another epoch: in the entries themselves
// when their ids sort after the last one read, and otherwise (a server whose clock is
// behind) in the epoch kept beside the stream, asked for whenever a read comes back empty
// and at each reconnect. Either way the new stream is delivered from its first entry.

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
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;

  std::string Text() const { return std::to_string(ms) + "-" + std::to_string(seq); }
  auto operator<=>(const StreamID&) const = default;
  // The id just below this one, so that a read after it starts with this one.
  StreamID Before() const {
    if (seq > 0) return {ms, seq - 1};
    if (ms > 0) return {ms - 1, std::numeric_limits<std::uint64_t>::max()};
    return {};
  }
};

struct Entry {
  StreamID id;
  std::string epoch;  // empty in entries written before epochs
  std::uint64_t n = 0;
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
    if (!id || fields.size() % 2 != 0) return {};
    Entry entry;
    entry.id = *id;
    bool hasUpdate = false;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
      if (!fields[i].IsText() || !fields[i + 1].IsText()) return {};
      const std::string& name = fields[i].text;
      if (name == "update") {
        entry.update = fields[i + 1].text;
        hasUpdate = true;
      } else if (name == "epoch") {
        entry.epoch = fields[i + 1].text;
      } else if (name == "n") {
        entry.n = ReadNumber(fields[i + 1].text).value_or(0);
      }
    }
    if (!hasUpdate) return {};
    entries.push_back(std::move(entry));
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

// The stream's newest entry; none when the stream is empty or missing.
asio::awaitable<platform::Result<std::optional<Entry>>> Newest(redis::Conn& conn) {
  std::vector<std::string> newest{"XREVRANGE", std::string(updateStreamKey), "+", "-", "COUNT",
                                  "1"};
  auto result = co_await conn.Call(std::move(newest), readGrace);
  auto entries = result.failure == redis::Failure::kNone && !result.reply.IsError()
                     ? ReadEntries(result.reply)
                     : std::nullopt;
  if (!entries) co_return platform::Result<std::optional<Entry>>{{}, Unexpected(result)};
  if (entries->empty()) co_return platform::Result<std::optional<Entry>>{};
  co_return platform::Result<std::optional<Entry>>{std::move(entries->front()), {}};
}

// The stream's current epoch and its first entry's id; none while no bid has been accepted
// since the stream was lost.
struct Epoch {
  std::string id;
  StreamID first;
};

asio::awaitable<platform::Result<std::optional<Epoch>>> CurrentEpoch(redis::Conn& conn) {
  using Outcome = platform::Result<std::optional<Epoch>>;
  std::vector<std::string> get{"HMGET", std::string(updateEpochKey), "id", "first"};
  auto result = co_await conn.Call(std::move(get), readGrace);
  const auto& reply = result.reply;
  if (result.failure != redis::Failure::kNone || reply.type != redis::Reply::Type::kArray ||
      reply.elements.size() != 2)
    co_return Outcome{{}, Unexpected(result)};
  if (!reply.elements[0].IsText()) co_return Outcome{};
  auto first = ReadID(reply.elements[1]);
  if (!first) co_return Outcome{{}, Unexpected(result)};
  co_return Outcome{Epoch{reply.elements[0].text, *first}, {}};
}

// Entries the stream holds after the one numbered `n` of `epoch`, as far as a reply without
// error tells.
asio::awaitable<std::uint64_t> EntriesAfter(redis::Conn& conn, const std::string& epoch,
                                            std::uint64_t n) {
  auto newest = co_await Newest(conn);
  if (newest.error || !newest.value) co_return 0;
  if (newest.value->epoch != epoch) co_return newest.value->n;
  co_return newest.value->n > n ? newest.value->n - n : 0;
}

}  // namespace

asio::awaitable<void> RedisRepository::FollowUpdates(
    std::function<asio::awaitable<void>(Message)> deliver) {
  StreamID after;  // the read asks for the entries after this one
  // The epoch of the last entry handed on, and its place in it.
  std::optional<std::string> epoch;
  std::uint64_t n = 0;

  // Finds a stream that started again where a read after `after` would not see it.
  auto checkEpoch = [&](redis::Conn& conn) -> asio::awaitable<platform::Error> {
    auto current = co_await CurrentEpoch(conn);
    if (current.error) co_return current.error;
    if (current.value && current.value->id != epoch && current.value->first <= after) {
      after = current.value->first.Before();
    }
    co_return platform::Error();
  };

  for (;;) {
    std::shared_ptr<redis::Conn> conn = co_await feed_->Connection();
    platform::Error error;
    if (!feedPositioned_) {
      auto newest = co_await Newest(*conn);
      error = newest.error;
      if (!error && newest.value) {
        after = newest.value->id;
        epoch = newest.value->epoch;
        n = newest.value->n;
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
        metrics_.redisFeedLag.Set(0);
        if (platform::Error checked = co_await checkEpoch(*conn)) conn->Close(checked);
        continue;
      }
      // A full batch may have left more behind; anything less reached the end.
      const bool full = entries->size() == readBatch;
      for (Entry& entry : *entries) {
        if (epoch && entry.epoch != *epoch) {
          log::Print("Redis: update feed restarted");
        } else if (epoch && entry.n > n + 1) {
          log::Print("Redis: update feed skipped " + std::to_string(entry.n - n - 1) + " updates");
        } else if (epoch && entry.n <= n) {
          // A master that took over without the newest entries: those were delivered, and
          // the bids they announced are lost from the store.
          log::Print("Redis: update stream lost " + std::to_string(n - entry.n + 1) + " updates");
        }
        after = entry.id;
        epoch = std::move(entry.epoch);
        n = entry.n;
        co_await deliver(std::make_shared<const std::string>(std::move(entry.update)));
      }
      metrics_.redisFeedLag.Set(
          static_cast<double>(full ? co_await EntriesAfter(*conn, *epoch, n) : 0));
    }
  }
}

}  // namespace velmora::repository
