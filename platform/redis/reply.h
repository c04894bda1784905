#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct redisReader;

namespace platform::redis {

// One reply from the server, owned by us (no pointer into the codec's memory).
struct Reply {
  enum class Type { kString, kStatus, kError, kInteger, kNil, kArray };

  Type type = Type::kNil;
  std::string text;  // kString, kStatus and kError
  long long integer = 0;
  std::vector<Reply> elements;  // kArray

  bool IsError() const { return type == Type::kError; }
  bool IsText() const { return type == Type::kString || type == Type::kStatus; }
};

// Turns the bytes a server sends into replies, with no I/O of its own: feed what arrived,
// then take replies until it needs more.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void Feed(std::string_view bytes);
  // The next whole reply, or nothing while more bytes are needed. An error means the bytes
  // are not the Redis protocol; the reader is of no further use then.
  Result<std::optional<Reply>> Next();

 private:
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader_;
};

// A command as it goes on the wire, every argument a binary-safe bulk string.
std::string FormatCommand(const std::vector<std::string>& args);

}  // namespace platform::redis
