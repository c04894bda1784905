/*
 * Turns hiredis replies into Reply values that own all their data, and formats commands through
 * hiredis. ReplyReader wraps one hiredis reader: Feed appends bytes, and Next pulls one complete
 * reply at a time. Next copies each reply through Convert before the hiredis object is freed, so
 * nothing it returns points into hiredis memory.
 */
#include "platform/redis/reply.h"

#include <hiredis/hiredis.h>

namespace platform::redis {
namespace {

// Copies recursively. Strings, statuses and errors fall through to the text copy after the switch,
// while integers and arrays return early because their str is not used. Any type not listed here,
// nil included, keeps the default kNil.
Reply Convert(const redisReply& from) {
  Reply reply;
  switch (from.type) {
    case REDIS_REPLY_STRING:
      reply.type = Reply::Type::kString;
      break;
    case REDIS_REPLY_STATUS:
      reply.type = Reply::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      reply.type = Reply::Type::kError;
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::kInteger;
      reply.integer = from.integer;
      return reply;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::kArray;
      reply.elements.reserve(from.elements);
      for (std::size_t i = 0; i < from.elements; ++i)
        reply.elements.push_back(Convert(*from.element[i]));
      return reply;
    default:
      return reply;
  }
  reply.text.assign(from.str, from.len);
  return reply;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreate(), redisReaderFree) {}

ReplyReader::~ReplyReader() = default;

void ReplyReader::Feed(std::string_view bytes) {
  if (!bytes.empty()) redisReaderFeed(reader_.get(), bytes.data(), bytes.size());
}

Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    return {std::nullopt, Error("protocol error: " + std::string(reader_->errstr))};
  }
  // A null reply together with REDIS_OK means the bytes fed so far hold no whole reply yet; the
  // empty result tells the caller to feed more.
  if (raw == nullptr) return {};
  // Frees the hiredis object once Convert has copied it, even if the conversion throws.
  std::unique_ptr<redisReply, void (*)(void*)> owned(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
  return {Convert(*owned), {}};
}

std::string FormatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> parts;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    parts.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), parts.data(),
                                      lengths.data());
  // hiredis signals a failed allocation with a negative length.
  if (length < 0) throw std::bad_alloc();
  std::string command(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return command;
}

}  // namespace platform::redis
