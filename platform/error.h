#pragma once

#include <string>
#include <utility>

namespace platform {

// An error value: a message text, or none. Operations that can fail return one as their
// last result; a caller that adds context makes a new Error embedding the cause's text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : set_(true), message_(std::move(message)) {}

  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }

 private:
  bool set_ = false;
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
