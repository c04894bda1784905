#include "internal/hub/clean.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::hub {
namespace {

// UTF-8 encodings of the non-ASCII White_Space characters: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Length of the white space character that `text` starts with, or 0. Matching whole
// encodings is the same as decoding the first character: a valid encoding of a space is
// exactly one of these byte strings.
// Every wide space starts with a byte of 0xC2 or above and ends with one of 0x80 or above,
// so plain ASCII ends are settled without looking at the table.
std::size_t LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.front())) return 1;
  if (static_cast<unsigned char>(text.front()) < 0xC2) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t TrailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.back())) return 1;
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string CleanMessage(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::string_view view = message;
  while (std::size_t n = TrailingSpace(view)) view.remove_suffix(n);
  while (std::size_t n = LeadingSpace(view)) view.remove_prefix(n);
  if (view.size() == message.size()) return message;
  return std::string(view);
}

}  // namespace velmora::hub
