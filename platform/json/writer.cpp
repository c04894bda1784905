/*
 * Spells JSON scalars into the writer's output string. Integers go straight through to_chars; a
 * floating-point number is first checked by CheckFinite, which reports NaN and infinities through
 * Fail and then appends nothing, and is otherwise rewritten by AppendNumber from to_chars's
 * shortest scientific form. String copies unescaped bytes in runs, escapes ASCII by kEscape and
 * checks every other byte with Utf8SequenceLength.
 */
#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/ascii.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace {

// What each ASCII byte becomes inside a string: 0 for itself, a letter for a two-character
// escape, 'u' for \u00XX. "<", ">" and "&" are escaped so that the text is safe in HTML.
constexpr std::array<char, 128> EscapeTable() {
  // Zero-filled, so every ASCII byte not set below is copied as itself.
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}
constexpr std::array<char, 128> kEscape = EscapeTable();

// Rewrites the shortest scientific form from to_chars ("1.25e-10", "1e+21") into the text
// JSON readers expect: plain notation for 0 and magnitudes in [1e-6, 1e21), otherwise the
// exponent without leading zeros.
template <class F>
void AppendNumber(std::string& out, F value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any shortest scientific form
  const char* p = buffer;
  if (*p == '-') out += *p++;
  // Checked after the sign is copied, so -0.0 is written as "-0".
  if (value == 0) {
    out += '0';
    return;
  }
  char digits[32];
  std::size_t count = 0;
  // Collects the significant digits without the point: "1.25e-10" gives 125, count 3.
  while (*p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool negativeExponent = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negativeExponent) exponent = -exponent;

  F magnitude = std::fabs(value);
  // Outside the plain range only the exponent changes: to_chars gives "5e-07", which is written as
  // "5e-7".
  if (magnitude < F(1e-6) || magnitude >= F(1e21)) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += negativeExponent ? '-' : '+';
    char exponentText[8];
    auto written = std::to_chars(exponentText, exponentText + sizeof exponentText,
                                 negativeExponent ? -exponent : exponent);
    out.append(exponentText, written.ptr);
    return;
  }
  // 0.00125 is 125 with exponent -3, so it is written as "0.", then two zeros, then "125".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  // Digits before the point: 1500 (digits 15, exponent 3, whole 4) pads to "1500", while 123.4
  // (digits 1234, exponent 2) splits as "123.4".
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (whole >= count) {
    out.append(digits, count);
    out.append(whole - count, '0');
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, count - whole);
  }
}

template <class F>
bool CheckFinite(Writer& writer, F value) {
  if (std::isnan(value)) {
    writer.Fail("cannot encode NaN as a JSON number");
    return false;
  }
  if (std::isinf(value)) {
    writer.Fail(value > 0 ? "cannot encode +Inf as a JSON number"
                          : "cannot encode -Inf as a JSON number");
    return false;
  }
  return true;
}

}  // namespace

void Writer::Int(std::int64_t value) {
  // 24 bytes hold the up to 20 digits of any 64-bit value and a sign.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::Uint(std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::Number(double value) {
  if (CheckFinite(*this, value)) AppendNumber(out_, value);
}

void Writer::Number(float value) {
  if (CheckFinite(*this, value)) AppendNumber(out_, value);
}

void Writer::String(std::string_view text) {
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  auto* run = p;  // start of the bytes not yet copied
  // Appends the pending run from `run` up to `upTo`, so plain text costs one append per run.
  auto flush = [&](const unsigned char* upTo) {
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      char escape = kEscape[c];
      if (escape == 0) {
        ++p;
        continue;
      }
      flush(p);
      out_ += '\\';
      if (escape == 'u') {
        out_ += "u00";
        out_ += kLowerHexDigits[c >> 4];
        out_ += kLowerHexDigits[c & 0xF];
      } else {
        out_ += escape;
      }
      run = ++p;
      continue;
    }
    std::size_t length = Utf8SequenceLength(p, end);
    if (length == 0) {
      flush(p);
      out_ += "\\ufffd";
      run = ++p;
    } else if (length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      flush(p);
      out_ += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      // Well-formed multibyte sequences stay in the run and are copied unchanged.
      p += length;
    }
  }
  flush(p);
  out_ += '"';
}

void Writer::Fail(std::string message) {
  // Only the first message is kept; later failures leave it as it was.
  if (!error_) error_ = Error(std::move(message));
}

}  // namespace platform::json
