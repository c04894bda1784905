/*
 * Extracts the host of a URL or URL reference while checking that the rest is well formed. Control
 * bytes, the fragment, a scheme, the query, and then either a path or a //authority with optional
 * userinfo are handled in that order. Only an authority yields a non-empty host, which ParseHost
 * checks byte by byte and percent-decodes.
 */
#include "platform/websocket/url_host.h"

#include <cstdint>

#include "platform/ascii.h"
#include "platform/http/path.h"

namespace platform::websocket {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Any control byte anywhere in the text rejects it, before any other parsing.
bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsUserinfoByte(char c) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos;
}

bool IsHostByte(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c) ||
         kAllowed.find(c) != std::string_view::npos;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The port is checked first. For a bracketed host it is whatever follows the last ']'; otherwise
// it is whatever follows the last ':'. So a.example:80 passes and a.example:http fails.
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) {
      return std::nullopt;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%', so a trailing %4 fails.
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2]))
        return std::nullopt;
      // For example, %C3 decodes to the single byte 0xC3, which is kept as is.
      int value = HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]);
      // Escapes in a host name stand only for non-ASCII bytes, or for '%' itself.
      if (value < 0x80 && value != '%') return std::nullopt;
      decoded += static_cast<char>(value);
      i += 2;
    } else if (IsHostByte(c)) {
      decoded += c;
    } else {
      return std::nullopt;
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::string> UrlHost(std::string_view url) {
  if (HasControlByte(url)) return std::nullopt;
  std::string_view rest = url;
  // The fragment must have valid escapes but is otherwise ignored.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!http::PercentEscapesValid(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // A scheme is letters, then letters, digits, '+', '-' or '.', up to the first ':'.
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped without any check.
  if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);
  }

  if (rest.empty() || rest[0] != '/') {
    if (hasScheme) return std::string();  // opaque, as in "mailto:x"
    // Without a scheme, a colon in the first segment would be read as one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
    if (!http::PercentEscapesValid(rest)) return std::nullopt;
    return std::string();
  }
  // A leading // opens an authority; without a scheme, ///x is read as a path instead.
  if (rest.starts_with("//") && (hasScheme || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!http::PercentEscapesValid(path)) return std::nullopt;
    // The last '@' ends the userinfo, so any earlier '@' stays with the userinfo and must pass its
    // byte check.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!IsUserinfoByte(c)) return std::nullopt;
      }
      if (!http::PercentEscapesValid(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    return ParseHost(authority);
  }
  if (!http::PercentEscapesValid(rest)) return std::nullopt;
  return std::string();
}

}  // namespace platform::websocket
