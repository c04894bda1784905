/*
 * Implements the single-pass JSON reader: the cursor p_ moves forward once through the text as
 * OpenRecord, NextKey, the Read overloads and Skip consume tokens in the order the decoder calls
 * them. A syntax error keeps its first message in syntax_ and moves the cursor to the end, so
 * later scanning finds no input. A value of the wrong kind keeps its first message in mismatch_
 * and is skipped, and decoding goes on. Strings are copied in runs of plain bytes, with escapes
 * decoded and invalid UTF-8 replaced. Finish decides which of the two errors to report.
 */
#include "platform/json/reader.h"

#include <array>
#include <charconv>

#include "platform/ascii.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes a string may hold as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> PlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}
// Built at compile time, so ScanString's inner loop costs one table lookup per byte.
constexpr std::array<bool, 256> kPlain = PlainTable();

// The offending character as error messages show it: 'x', or an escape when not printable.
std::string QuoteChar(unsigned char c) {
  // The apostrophe gets a backslash so that the quoting around it stays readable.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  switch (c) {
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
  }
  // Any other byte is shown as two lowercase hex digits: byte 0x01 is shown as '\x01'.
  return std::string{'\'', '\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF], '\''};
}

// The JSON kind a value starting with `c` has, or empty when no value starts so.
std::string_view KindOf(unsigned char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
  }
  // Only '-' or a digit can begin a number. Other bytes yield empty, which callers take to mean
  // there is no kind to report.
  return c == '-' || IsDigit(c) ? "number" : "";
}

// Encodes a code point as one to four UTF-8 bytes. For example, U+00E9 is below 0x800, so it gives
// 0xC0|0x03 and 0x80|0x29, which are C3 A9.
void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether a number's magnitude is below 1, read from its (valid) text. from_chars reports
// both overflow and underflow as out of range; only overflow is an error.
bool BelowOne(std::string_view text) {
  // Finds the power of ten of the first significant digit and then adds the exponent. Leading
  // zeros in the integer part are not counted.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long significantIntDigits = 0;
  long leadingFractionZeros = 0;
  bool seenNonZero = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (text[i] != '0' || seenNonZero) {
      seenNonZero = true;
      ++significantIntDigits;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      if (!seenNonZero && text[i] == '0') {
        ++leadingFractionZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long exponent = 0;
  if (i < text.size()) {  // 'e' or 'E'
    ++i;
    bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    for (; i < text.size(); ++i) {
      // The cap keeps the sum from overflowing long. An exponent that has been capped is still far
      // outside the range of any double.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For "12.3" this power is 1, and for "0.05" it is -2. So "0.005e2" gives -3 + 2 = -1, which is
  // below one.
  long leadingDigitPower =
      significantIntDigits > 0 ? significantIntDigits - 1 : -(leadingFractionZeros + 1);
  return leadingDigitPower + exponent < 0;
}

unsigned char FoldToAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Equality under simple case folding for a field key of printable ASCII. Beyond ASCII only
// U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters.
bool FoldEquals(std::string_view key, std::string_view fieldKey) {
  // i walks the incoming key, which may hold multi-byte characters, and j walks the field key one
  // byte at a time. So each folded character, whatever its length, uses up one byte of the field
  // key.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size()) {
    // The incoming key still has characters, but the field key is used up.
    if (j == fieldKey.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    unsigned char folded;
    if (c < 0x80) {
      folded = FoldToAscii(c);
      i += 1;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      folded = 's';
      i += 2;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded = 'k';
      i += 3;
    } else {
      // Any other non-ASCII sequence cannot fold to printable ASCII, so the keys cannot match.
      return false;
    }
    if (folded != FoldToAscii(static_cast<unsigned char>(fieldKey[j]))) return false;
    ++j;
  }
  // Both keys must run out together, so a key that is only a prefix of the field key does not
  // match.
  return j == fieldKey.size();
}

}  // namespace

// The cursor works on unsigned bytes, so each byte can index the 256-entry tables directly.
Reader::Reader(std::string_view text, std::string_view record)
    : p_(reinterpret_cast<const unsigned char*>(text.data())),
      end_(p_ + text.size()),
      record_(record) {}

void Reader::SkipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Keeps only the first message. It then sets the cursor to the end and returns false, so callers
// can write return SyntaxError(...) and every later scan stops.
bool Reader::SyntaxError(std::string_view context) {
  if (!syntax_) {
    // Running out of text gives the end-of-input message, whatever context was passed.
    if (p_ >= end_) {
      syntax_ = Error(std::string(kUnexpectedEnd));
    } else {
      syntax_ = Error("invalid character " + QuoteChar(*p_) + " " + std::string(context));
    }
  }
  p_ = end_;
  return false;
}

// Builds a message such as "cannot decode number 1.5 into Bid.amount of type integer". The field
// itself is left untouched.
void Reader::Mismatch(std::string_view found, std::string_view key, std::string_view expected,
                      std::string_view number, bool outOfRange) {
  if (mismatch_) return;
  std::string message = "cannot decode ";
  message += found;
  if (!number.empty()) {
    message += ' ';
    message += number;
  }
  message += " into ";
  message += record_;
  if (!key.empty()) {
    message += '.';
    message += key;
  }
  message += " of type ";
  message += expected;
  if (outOfRange) message += ": out of range";
  mismatch_ = Error(std::move(message));
}

void Reader::MismatchAndSkip(std::string_view key, std::string_view expected) {
  // When the text has ended, KindOf is not consulted, and SkipValue then records the syntax error.
  std::string_view kind = p_ < end_ ? KindOf(*p_) : std::string_view();
  if (!kind.empty()) Mismatch(kind, key, expected);
  SkipValue();
}

// The caller has already checked the first letter. A missing or wrong byte after it is a syntax
// error that names the expected character.
bool Reader::Literal(std::string_view word) {
  ++p_;  // the first letter was what chose this literal
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ >= end_ || *p_ != static_cast<unsigned char>(word[i])) {
      return SyntaxError("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  return true;
}

// True as soon as an 'n' is seen, so the caller treats the value as consumed. A malformed literal
// is still recorded in syntax_.
bool Reader::ReadNull() {
  if (p_ >= end_ || *p_ != 'n') return false;
  Literal("null");
  return true;
}

// Builds the value four bits per digit, so "00e9" gives 0xE9. The cursor ends just past the fourth
// digit.
bool Reader::ScanHex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    int digit = p_ < end_ ? HexValue(*p_) : -1;
    if (digit < 0) return SyntaxError("in \\u hexadecimal character escape");
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Entered at the backslash, and leaves the cursor after the escape. With out null, it only
// validates.
bool Reader::ScanEscape(std::string* out) {
  ++p_;  // the backslash
  if (p_ >= end_) return SyntaxError("");
  char decoded;
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
      decoded = static_cast<char>(*p_);
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      ++p_;
      std::uint32_t r;
      if (!ScanHex4(r)) return false;
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate pairs with an escaped low surrogate right after it; any other
        // surrogate stands alone and becomes U+FFFD.
        std::uint32_t low = 0;
        // The low half is read without moving the cursor. A high surrogate that has no pair
        // therefore leaves the following escape to be scanned on its own.
        bool paired = r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
        for (int i = 2; paired && i < 6; ++i) {
          int digit = HexValue(p_[i]);
          paired = digit >= 0;
          low = low << 4 | static_cast<std::uint32_t>(digit);
        }
        if (paired && low >= 0xDC00 && low < 0xE000) {
          // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          p_ += 6;
        } else {
          r = 0xFFFD;
        }
      }
      // ScanHex4 and the pairing step have already moved the cursor past the digits, so this
      // branch returns here.
      if (out) AppendUtf8(*out, r);
      return true;
    }
    default:
      return SyntaxError("in string escape code");
  }
  // Single-character escapes step past their letter here.
  ++p_;
  if (out) *out += decoded;
  return true;
}

// Entered at the opening quote. plain reports whether the decoded text equals the raw bytes
// between the quotes. NextKey relies on this to avoid a copy.
bool Reader::ScanString(std::string* out, bool* plain) {
  ++p_;  // the opening quote
  // run marks the first byte not yet appended. flush copies the pending run in one append before
  // an escape, a replacement or the closing quote.
  const unsigned char* run = p_;
  bool noChange = true;
  auto flush = [&] {
    if (out) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
  };
  for (;;) {
    while (p_ < end_ && kPlain[*p_]) ++p_;
    if (p_ >= end_) return SyntaxError("");
    unsigned char c = *p_;
    if (c == '"') {
      flush();
      ++p_;
      if (plain) *plain = noChange;
      return true;
    }
    if (c == '\\') {
      noChange = false;
      flush();
      if (!ScanEscape(out)) return false;
      run = p_;
    } else if (c < 0x20) {
      return SyntaxError("in string literal");
    } else if (std::size_t length = Utf8SequenceLength(p_, end_); length > 0) {
      p_ += length;
    } else {
      noChange = false;
      flush();
      // Only the bad byte is replaced and skipped, so scanning picks up again at the very next
      // byte.
      if (out) out->append(kReplacement, 3);
      run = ++p_;
    }
  }
}

// The caller has already seen '-' or a digit. text is the raw span of the number, and integer
// turns false on any fraction or exponent, so "1e2" is not an integer even though its value is
// whole.
bool Reader::ScanNumber(std::string_view& text, bool& integer) {
  const unsigned char* start = p_;
  integer = true;
  if (*p_ == '-') ++p_;
  // A leading '0' stands alone: in "01" only "0" is taken, and the "1" then fails as an unexpected
  // character.
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (p_ < end_ && IsDigit(*p_)) {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return SyntaxError("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return SyntaxError("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return SyntaxError("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  text =
      std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return true;
}

// Validates an object key and its colon without decoding the key, for values that are being
// skipped.
bool Reader::SkipKey() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return SyntaxError("looking for beginning of object key string");
  if (!ScanString(nullptr, nullptr)) return false;
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return SyntaxError("after object key");
  ++p_;
  return true;
}

// Iterative, so deep nesting cannot overflow the call stack. open counts the containers this call
// has entered.
bool Reader::SkipValue() {
  // One bit per container this call has opened and not yet closed: set for an object.
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> kinds;
  int open = 0;
  auto inObject = [&] { return (kinds[(open - 1) / 64] >> ((open - 1) % 64) & 1) != 0; };
  for (;;) {
    SkipSpace();
    if (p_ >= end_) return SyntaxError("");
    unsigned char c = *p_;
    if (c == '{' || c == '[') {
      // depth_ is 1 inside a record, so a skipped member value may nest kMaxDepth - 1 levels.
      if (depth_ + open >= kMaxDepth) {
        syntax_ = Error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
        p_ = end_;
        return false;
      }
      // Bit open%64 of word open/64 holds this level's kind. For example, the 65th container, with
      // open at 64, sets bit 0 of word 1.
      std::uint64_t bit = std::uint64_t{c == '{'} << (open % 64);
      // Each word is written whole when its first bit is pushed, so no bit is read unset.
      kinds[open / 64] =
          open % 64 == 0 ? bit : (kinds[open / 64] & ~(std::uint64_t{1} << (open % 64))) | bit;
      ++open;
      ++p_;
      SkipSpace();
      // An empty container closes at once and is handled as a finished value by the closing loop
      // below.
      if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        --open;
      } else {
        if (c == '{' && !SkipKey()) return false;
        // For an object, SkipKey has already consumed the key and colon, so the loop resumes at
        // the member's value.
        continue;  // to the first element's value
      }
    } else if (c == '"') {
      if (!ScanString(nullptr, nullptr)) return false;
    } else if (c == 't') {
      if (!Literal("true")) return false;
    } else if (c == 'f') {
      if (!Literal("false")) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else if (c == '-' || IsDigit(c)) {
      std::string_view text;
      bool integer;
      if (!ScanNumber(text, integer)) return false;
    } else {
      return SyntaxError("looking for beginning of value");
    }
    // A value has ended: close containers until one continues with a comma.
    for (;;) {
      if (open == 0) return true;
      SkipSpace();
      if (p_ >= end_) return SyntaxError("");
      bool object = inObject();
      if (*p_ == ',') {
        ++p_;
        // Inside an object, the comma must be followed by a key and colon before the next value.
        if (object && !SkipKey()) return false;
        break;
      }
      if (*p_ != (object ? '}' : ']')) {
        return SyntaxError(object ? "after object key:value pair" : "after array element");
      }
      ++p_;
      --open;
    }
  }
}

// Only a top-level '{' opens a record. depth_ becomes 1 so that skipped member values count the
// record's own level.
bool Reader::OpenRecord() {
  SkipSpace();
  if (p_ >= end_) return SyntaxError("");
  if (*p_ == '{') {
    ++p_;
    depth_ = 1;
    return true;
  }
  // A top-level null decodes nothing and is not a mismatch.
  if (ReadNull()) return false;
  std::string_view kind = KindOf(*p_);
  // Gives, for example, "cannot decode array into Bid of type object". The value is then skipped
  // so that Finish can check what follows it.
  if (!kind.empty()) Mismatch(kind, {}, "object");
  SkipValue();
  return false;
}

bool Reader::NextKey(std::string_view& key) {
  if (syntax_) return false;
  SkipSpace();
  if (p_ >= end_) return SyntaxError("");
  // The first member may be a closing brace but not a comma. Later members need a comma or the
  // brace, so both "{,}" and "{"a":1,}" are syntax errors.
  if (firstMember_) {
    firstMember_ = false;
    if (*p_ == '}') {
      ++p_;
      return false;
    }
  } else if (*p_ == '}') {
    ++p_;
    return false;
  } else if (*p_ == ',') {
    ++p_;
    SkipSpace();
  } else {
    return SyntaxError("after object key:value pair");
  }
  if (p_ >= end_ || *p_ != '"') return SyntaxError("looking for beginning of object key string");
  const unsigned char* start = p_;
  bool plain = false;
  if (!ScanString(nullptr, &plain)) return false;
  // A plain key points straight into the text, between the quotes.
  if (plain) {
    key = std::string_view(reinterpret_cast<const char*>(start + 1),
                           static_cast<std::size_t>(p_ - start - 2));
  } else {
    // Rare: escapes or bytes to replace. Decode into the reused buffer.
    p_ = start;
    keyBuffer_.clear();
    ScanString(&keyBuffer_, nullptr);
    key = keyBuffer_;
  }
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return SyntaxError("after object key");
  ++p_;
  SkipSpace();
  return true;
}

void Reader::Read(std::string& field, std::string_view key) {
  if (p_ < end_ && *p_ == '"') {
    // The field is cleared only once a string is seen, so null or a mismatch keeps its old value.
    // A syntax error partway through leaves it partly written, and Decode's scratch copy keeps
    // that from reaching the record.
    field.clear();
    ScanString(&field, nullptr);
  } else if (!ReadNull()) {
    MismatchAndSkip(key, "string");
  }
}

void Reader::Read(std::int64_t& field, std::string_view key) {
  if (p_ < end_ && (*p_ == '-' || IsDigit(*p_))) {
    std::string_view text;
    bool integer;
    if (!ScanNumber(text, integer)) return;
    // A fraction or exponent is a mismatch even when the value is whole, as with "1e2". The field
    // keeps its old value.
    if (!integer) return Mismatch("number", key, "integer", text);
    std::int64_t value;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars fails, for example, on 9223372036854775808, which is one more than the largest
    // int64_t. This is reported as out of range.
    if (result.ec != std::errc()) return Mismatch("number", key, "integer", text, true);
    field = value;
  } else if (!ReadNull()) {
    MismatchAndSkip(key, "integer");
  }
}

void Reader::Read(double& field, std::string_view key) {
  if (p_ < end_ && (*p_ == '-' || IsDigit(*p_))) {
    std::string_view text;
    bool integer;
    if (!ScanNumber(text, integer)) return;
    double value;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc()) {
      field = value;
    } else if (BelowOne(text)) {
      field = text[0] == '-' ? -0.0 : 0.0;  // too small to represent: rounds to zero
    } else {
      Mismatch("number", key, "number", text, true);
    }
  } else if (!ReadNull()) {
    MismatchAndSkip(key, "number");
  }
}

void Reader::Read(bool& field, std::string_view key) {
  if (p_ < end_ && *p_ == 't') {
    // A broken literal such as "tru" leaves the field as it was. Literal has already recorded the
    // syntax error.
    if (Literal("true")) field = true;
  } else if (p_ < end_ && *p_ == 'f') {
    if (Literal("false")) field = false;
  } else if (!ReadNull()) {
    MismatchAndSkip(key, "boolean");
  }
}

Error Reader::Finish() {
  if (!syntax_) {
    SkipSpace();
    // Only white space may follow the top-level value. This is checked only when no syntax error
    // has already moved the cursor to the end.
    if (p_ < end_) SyntaxError("after top-level value");
  }
  // syntax_ takes precedence when both are set.
  return syntax_ ? syntax_ : mismatch_;
}

// Exact matches are tried across all keys before any folding. With keys "id" and "ID", the text
// "ID" picks the second key.
int MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Among folded matches, the first key in field order wins.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (FoldEquals(key, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace platform::json
