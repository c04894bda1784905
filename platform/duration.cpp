#include "platform/duration.h"

#include <cstdint>
#include <tuple>
#include <utility>

namespace platform {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // the magnitude of the most negative

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Nanoseconds per unit; 0 for an unknown unit.
std::uint64_t UnitNanoseconds(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60 * std::uint64_t{1000000000}},
      {"h", 3600 * std::uint64_t{1000000000}},
  };
  for (const auto& [name, nanoseconds] : kUnits) {
    if (name == unit) return nanoseconds;
  }
  return 0;
}

// The whole part of one number: its digits, consumed from `text`; nothing on overflow.
std::optional<std::uint64_t> LeadingInt(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (value > kLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLimit) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

// The fraction's digits, consumed from `text`: the digits that fit as an integer, and the
// power of ten they are to be divided by. Digits beyond precision are dropped, not an error.
std::pair<std::uint64_t, double> LeadingFraction(std::string_view& text) {
  std::uint64_t value = 0;
  double scale = 1;
  bool full = false;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (full) continue;
    if (value > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (next > kLimit) {
      full = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  text.remove_prefix(i);
  return {value, scale};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return std::nullopt;
    std::size_t before = text.size();
    std::optional<std::uint64_t> whole = LeadingInt(text);
    if (!whole) return std::nullopt;
    bool hasWhole = text.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      before = text.size();
      std::tie(fraction, scale) = LeadingFraction(text);
      hasFraction = text.size() != before;
    }
    if (!hasWhole && !hasFraction) return std::nullopt;

    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !IsDigit(text[unitLength])) {
      ++unitLength;
    }
    std::uint64_t unit = UnitNanoseconds(text.substr(0, unitLength));
    if (unit == 0) return std::nullopt;
    text.remove_prefix(unitLength);

    if (*whole > kLimit / unit) return std::nullopt;
    std::uint64_t value = *whole * unit;
    if (fraction > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kLimit) return std::nullopt;
    }
    total += value;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    // -2^63 is representable; anything smaller was refused above.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace platform
