/*
 * Splits a request target into path and query, checks and decodes percent escapes, reads one query
 * value, and canonicalizes a path. The functions share no state: SplitTarget returns views into
 * the caller's target, so that string must outlive them, while the decoders and CleanPath build
 * new strings. The router uses SplitTarget and CleanPath on each request.
 */
#include "platform/http/path.h"

#include <cctype>

#include "platform/ascii.h"

namespace platform::http {
namespace {

// Length of a leading "scheme://", or 0.
std::size_t SchemePrefix(std::string_view target) {
  std::size_t i = 0;
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i + 3 : 0;
}

}  // namespace

bool PercentEscapesValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A "%" needs two more bytes: for "a%2" (size 3) at i=1, i+2 is 3 and the text is rejected, as
    // is a trailing "%".
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
    // Resumes after the two digits of the escape.
    i += 2;
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  // With every escape checked first, the loop below can read i+1 and i+2 without bounds checks.
  if (!PercentEscapesValid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // "%2F" gives 2*16+15 = 47, a "/".
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced) {
      // '+' becomes a space before decoding, so an escaped "%2B" still decodes to a literal '+'.
      if (c == '+') c = ' ';
    }
    return PercentDecode(spaced);
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no further '&' this is the last pair, and an empty query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty pairs left by "a=1&&b=2" or a trailing '&'.
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    // Keys are compared after decoding, so "a%62=1" matches name "ab". A pair without '=' is all
    // key, and its value is empty ("flag" gives "").
    std::optional<std::string> key = decode(pair.substr(0, equals));
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    // A malformed value does not end the search; a later pair of the same name may still answer.
    if (value) return value;
  }
  return std::nullopt;
}

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  // Only the first '?' splits, so any later '?' stays in the query.
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    parts.query = target.substr(question + 1);
    target = target.substr(0, question);
  }
  if (!target.starts_with('/')) {
    if (std::size_t prefix = SchemePrefix(target)) {
      std::size_t slash = target.find('/', prefix);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  parts.path = target;
  return parts;
}

std::string CleanPath(std::string_view path) {
  // Segments are appended to `out`, which always starts with "/"; ".." cuts back to the
  // previous slash but never past the root.
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (out.size() > 1) {
        // Cuts the last segment: "/a/b/" has size 5, rfind('/', 3) is 2, and resizing to 3 leaves
        // "/a/".
        out.resize(out.rfind('/', out.size() - 2) + 1);
      }
      continue;
    }
    out += segment;
    out += '/';
  }
  // Drops the slash after the last segment; a lone "/" stays, so an empty path gives "/".
  if (out.size() > 1) out.pop_back();
  // For "/a/./b/", out is "/a/b" here and gets its final slash back; "/../" stays "/".
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace platform::http
