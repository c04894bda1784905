#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an Error is. Code decides on the kind, never on the text, so that
// rewording a message moves nothing; a kind is added only where some code decides on it.
enum class ErrorCode : std::uint8_t {
  kNone,     // no error
  kFailed,   // a failure of no kind that any code tells apart
  kTimeout,  // a deadline passed
};

// An error value: a kind and a message text, or none. Operations that can fail return one
// as their last result; a caller that adds context makes a new Error embedding the cause's
// text, and keeps the cause's kind where its own callers decide on it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(ErrorCode::kFailed, std::move(message)) {}
  // `code` other than kNone.
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ != ErrorCode::kNone; }
  ErrorCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  ErrorCode code_ = ErrorCode::kNone;
  std::string message_;
};

// A value together with the error of the operation that made it. When `error` is set,
// `value` holds nothing of use.
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace platform
