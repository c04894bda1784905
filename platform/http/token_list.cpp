/*
 * Walks a header value item by item, taking each longest run of token bytes and comparing it
 * case-blind with the wanted token.
 */
#include "platform/http/token_list.h"

#include "platform/ascii.h"

namespace platform::http {
namespace {

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

}  // namespace

bool ListHasToken(std::string_view value, std::string_view token) {
  for (;;) {
    SkipSpace(value);
    std::size_t length = 0;
    while (length < value.size() && IsTokenByte(value[length])) ++length;
    if (length == 0) return false;
    std::string_view item = value.substr(0, length);
    value.remove_prefix(length);
    SkipSpace(value);
    // Anything but a comma after an item, as in "a b" or "x=y", ends the search with false, even
    // when that item matches.
    if (!value.empty() && value[0] != ',') return false;
    if (EqualFold(item, token)) return true;
    if (value.empty()) return false;
    value.remove_prefix(1);
  }
}

}  // namespace platform::http
