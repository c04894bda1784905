// The update feed: every instance reads the group's update stream on a connection of its
// own and hands each update to its clients, in the stream's order.

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

struct Entry {
  std::uint64_t sequence = 0;
  std::string update;
};

// Entry ids are "0-<n>" for the group's n-th accepted bid.
std::optional<std::uint64_t> ReadSequence(const redis::Reply& id) {
  if (!id.IsText() || !id.text.starts_with("0-")) return {};
  std::uint64_t n = 0;
  const char* end = id.text.data() + id.text.size();
  auto [stop, ec] = std::from_chars(id.text.data() + 2, end, n);
  if (ec != std::errc() || stop != end) return {};
  return n;
}

// [[id, [field, value, ...]], ...] into entries; nothing when the reply has another shape.
std::optional<std::vector<Entry>> ReadEntries(const redis::Reply& list) {
  if (list.type != redis::Reply::Type::kArray) return {};
  std::vector<Entry> entries;
  for (const auto& item : list.elements) {
    if (item.type != redis::Reply::Type::kArray || item.elements.size() != 2) return {};
    auto sequence = ReadSequence(item.elements[0]);
    const auto& fields = item.elements[1].elements;
    if (!sequence || fields.size() != 2 || !fields[1].IsText()) return {};
    entries.push_back({*sequence, fields[1].text});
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

// The sequence number of the stream's newest entry; 0 when the stream is empty or missing.
asio::awaitable<platform::Result<std::uint64_t>> NewestSequence(redis::Conn& conn) {
  std::vector<std::string> newest{"XREVRANGE", std::string(updateStreamKey), "+", "-", "COUNT",
                                  "1"};
  auto result = co_await conn.Call(std::move(newest), readGrace);
  auto entries = result.failure == redis::Failure::kNone && !result.reply.IsError()
                     ? ReadEntries(result.reply)
                     : std::nullopt;
  if (!entries) co_return platform::Result<std::uint64_t>{0, Unexpected(result)};
  co_return platform::Result<std::uint64_t>{entries->empty() ? 0 : entries->front().sequence, {}};
}

}  // namespace

asio::awaitable<void> RedisRepository::FollowUpdates(
    std::function<asio::awaitable<void>(Message)> deliver) {
  std::optional<std::uint64_t> delivered;  // none until the first connection
  for (;;) {
    std::shared_ptr<redis::Conn> conn = co_await feed_->Connection();
    auto newest = co_await NewestSequence(*conn);
    if (newest.error) {
      conn->Close(newest.error);
      continue;
    }
    if (!delivered) {
      delivered = newest.value;
    } else if (newest.value < *delivered) {
      // The sequence went back: a server that restarted without its data.
      log::Print("Redis: update feed restarted");
      delivered = newest.value;
    }

    while (conn->Open()) {
      std::vector<std::string> read{"XREAD",
                                    "COUNT",
                                    std::to_string(readBatch),
                                    "BLOCK",
                                    std::to_string(readBlock.count()),
                                    "STREAMS",
                                    std::string(updateStreamKey),
                                    "0-" + std::to_string(*delivered)};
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
      for (Entry& entry : *entries) {
        if (entry.sequence > *delivered + 1) {
          log::Print("Redis: update feed skipped " +
                     std::to_string(entry.sequence - *delivered - 1) + " updates");
        }
        delivered = entry.sequence;
        co_await deliver(std::make_shared<const std::string>(std::move(entry.update)));
      }
    }
  }
}

}  // namespace velmora::repository
