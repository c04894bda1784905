#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

// Appends compact JSON tokens to a text. Callers place the punctuation; the writer spells
// the scalars. The first failure (a number JSON cannot express) is kept and the text is then
// of no use.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { out_ += "null"; }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Number(double value);
  void Number(float value);
  void String(std::string_view text);
  void Raw(char c) { out_ += c; }
  void Raw(std::string_view text) { out_ += text; }

  void Fail(std::string message);
  const Error& error() const { return error_; }

 private:
  std::string& out_;
  Error error_;
};

}  // namespace platform::json
