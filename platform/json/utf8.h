#pragma once

#include <cstddef>

namespace platform::json {

// Length of the well-formed UTF-8 sequence starting at `p` (1 to 4), or 0 when the byte at
// `p` does not start one: overlong forms, surrogates and code points beyond U+10FFFF are not
// well-formed. Requires p < end.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t left = static_cast<std::size_t>(end - p);
  auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !tail(p[2])) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !tail(p[2]) || !tail(p[3])) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// The UTF-8 bytes of U+FFFD, which stands in for every byte that is not well-formed.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace platform::json
