#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

// Arrays and objects nested deeper than this are a syntax error.
inline constexpr int kMaxDepth = 10000;

// A single-pass reader of one JSON text into a record. The record's decoder drives it:
// OpenRecord, then NextKey and one Read or Skip per member, then Finish. Every token is
// validated as it is passed, skipped values included. After a syntax error every step does
// nothing and Finish reports it; a value of the wrong kind for its field is skipped and the
// first such mismatch is reported by Finish unless a syntax error follows.
class Reader {
 public:
  // `record` names the record in error messages ("Bid").
  Reader(std::string_view text, std::string_view record);

  // True when the top-level value is an object whose members follow. False for null, for a
  // syntax error and for any other kind of value (recorded as a mismatch and skipped).
  bool OpenRecord();

  // The next member's key with its escapes decoded, positioned at the member's value. False
  // after the closing brace or on a syntax error. The key stays valid until the next call.
  bool NextKey(std::string_view& key);

  // Reads the member's value into a field; null leaves the field as it is. `key` is the
  // field's own JSON key, used in error messages.
  void Read(std::string& field, std::string_view key);
  void Read(std::int64_t& field, std::string_view key);
  void Read(double& field, std::string_view key);
  void Read(bool& field, std::string_view key);

  // Passes over one value of any kind, validating it.
  void Skip() { SkipValue(); }

  bool SyntaxFailed() const { return static_cast<bool>(syntax_); }

  // Checks that nothing but white space follows, then gives the syntax error if there was
  // one, else the first mismatch, else no error.
  Error Finish();

 private:
  void SkipSpace();
  bool SyntaxError(std::string_view context);
  void Mismatch(std::string_view found, std::string_view key, std::string_view expected,
                std::string_view number = {}, bool outOfRange = false);
  void MismatchAndSkip(std::string_view key, std::string_view expected);
  bool ReadNull();
  bool Literal(std::string_view word);
  bool ScanString(std::string* out, bool* plain);
  bool ScanEscape(std::string* out);
  bool ScanHex4(std::uint32_t& value);
  bool ScanNumber(std::string_view& text, bool& integer);
  bool SkipKey();
  bool SkipValue();

  const unsigned char* p_;
  const unsigned char* end_;
  std::string_view record_;
  int depth_ = 0;
  bool firstMember_ = true;
  std::string keyBuffer_;
  Error syntax_;
  Error mismatch_;
};

// The index in `keys` of the key that `key` names: an exact match first, else a match under
// Unicode simple case folding. -1 when none does. `keys` are printable ASCII.
int MatchKey(std::string_view key, std::span<const std::string_view> keys);

}  // namespace platform::json
