#include "platform/redis/address.h"

#include <charconv>
#include <optional>

namespace platform::redis {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::string_view kSentinelPort = "26379";
constexpr std::string_view kTlsScheme = "rediss://";
constexpr std::string_view kTlsSentinelScheme = "rediss-sentinel://";

// The URL scheme the text starts with, empty when none of ours.
std::string_view SchemeOf(std::string_view text) {
  // None of the four schemes is a prefix of another, so the order of the checks does not matter.
  for (std::string_view scheme : {kScheme, kTlsScheme, kSentinelScheme, kTlsSentinelScheme}) {
    if (text.starts_with(scheme)) return scheme;
  }
  return {};
}

Result<Address> Fail(std::string why) {
  return {{}, Error(std::move(why))};
}

bool ParseNumber(std::string_view text, int low, int high, int& out) {
  // Five digits are enough for any port or database number, so a longer text is refused before it
  // is converted.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails, so "80x" is refused even though from_chars reads its 80.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// URL userinfo may carry percent-escapes, so that a password can hold any byte.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    unsigned char byte = 0;
    // Two characters must follow the '%': in "a%4" the '%' is at 1, 1 + 2 = 3 is not below the
    // size 3, so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    // Both characters must be hex digits: "%41" gives the byte 0x41, while "%4g" stops early and
    // is refused.
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    decoded += static_cast<char>(byte);
    // Skips the two digits; the loop's own increment then moves past the second.
    i += 2;
  }
  return decoded;
}

// "host:port", "[v6]:port" or ":port" into the address; a missing port is allowed only
// where `portOptional` says so.
Error ParseHostPort(std::string_view text, bool portOptional, Address& address) {
  std::string_view host = text, port;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    // "[::1]:6380" gives the host "::1" and the port "6380".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error("unexpected text after ']'");
      port = rest.substr(1);
    } else if (!portOptional) {
      return Error("missing port");
    }
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
  } else if (!portOptional) {
    return Error("missing port");
  }
  if (host.find_first_of("/@[]") != std::string_view::npos) return Error("invalid host");
  // ":port" leaves the host the caller set, which is "localhost" for a default Address.
  if (!host.empty()) address.host = std::string(host);
  // A port is parsed when one is given, when one is required, or when a colon stands alone:
  // "host:" fails as an invalid port, but "host" keeps the default port when the port is optional.
  if (!port.empty() || !portOptional || text.find(':') != std::string_view::npos) {
    int number = 0;
    if (!ParseNumber(port, 1, 65535, number)) return Error("invalid port");
    // The port is stored as the number reads back, so "06379" becomes "6379".
    address.port = std::to_string(number);
  }
  return {};
}

}  // namespace

std::string Address::Display() const {
  // A host with a colon is IPv6 and is bracketed, so "::1" and "6379" give "[::1]:6379".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

Result<Address> ParseAddress(std::string_view text) {
  Address address;
  const std::string_view scheme = SchemeOf(text);
  const bool sentinel = scheme == kSentinelScheme || scheme == kTlsSentinelScheme;
  if (scheme.empty()) {
    // Without a scheme of ours, "://" means some other scheme; anything else must be "host:port"
    // with the port given.
    if (text.find("://") != std::string_view::npos) return Fail("unsupported scheme");
    if (Error error = ParseHostPort(text, false, address)) return Fail(error.Message());
    return {address, {}};
  }

  address.tls = scheme == kTlsScheme || scheme == kTlsSentinelScheme;
  std::string_view rest = text.substr(scheme.size());
  if (sentinel) {
    // The query is cut off before the path and the userinfo are looked for, so a '/' or '@' in the
    // master name cannot be taken for either.
    std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return Fail("missing ?master=NAME");
    std::string_view query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    // Only the one parameter is allowed: "master=m&x=1" is refused.
    if (!query.starts_with("master=") || query.find('&') != std::string_view::npos) {
      return Fail("the query must be master=NAME");
    }
    // Skips the seven characters of "master=".
    auto name = PercentDecode(query.substr(7));
    if (!name || name->empty()) return Fail("invalid master name");
    address.masterName = std::move(*name);
  }
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last '@' ends the userinfo, so "a:b@c@host" has the userinfo "a:b@c".
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon divides user from password, so the password may hold colons; ":pw" gives an
    // empty user, the default one.
    std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return Fail("user without password");
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto password = PercentDecode(userinfo.substr(colon + 1));
    if (!user || !password) return Fail("invalid escape in user or password");
    address.user = std::move(*user);
    address.password = std::move(*password);
  }
  if (rest.empty()) return Fail("missing host");
  if (sentinel) {
    // Each comma-separated sentinel starts from the sentinel port and from the host "localhost",
    // so ":26380" names localhost.
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // An empty item, as in "a,,b" or a trailing comma, is refused.
      if (item.empty()) return Fail("missing host");
      Address one;
      one.port = std::string(kSentinelPort);
      if (Error error = ParseHostPort(item, true, one)) return Fail(error.Message());
      address.sentinels.push_back({one.host, one.port});
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  } else if (Error error = ParseHostPort(rest, true, address)) {
    return Fail(error.Message());
  }
  if (!path.empty() && !ParseNumber(path, 0, 99999, address.database)) {
    return Fail("invalid database number");
  }
  return {address, {}};
}

std::string Redacted(std::string_view text) {
  // Whatever stands before the host's '@' may be a secret: a password, or a token given
  // where a user name goes. Only the user name of "user:password" is kept.
  std::size_t scheme = text.find("://");
  // Text without a scheme, or without an '@' before the path, is returned unchanged.
  if (scheme == std::string_view::npos) return std::string(text);
  scheme += 3;
  std::string_view rest = text.substr(scheme);
  // Only the part before the first '/' is searched, so an '@' in the path is not taken for the end
  // of the credentials.
  std::size_t at = rest.substr(0, rest.find('/')).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = rest.substr(0, at).find(':');
  std::size_t kept = colon == std::string_view::npos ? 0 : colon + 1;
  return std::string(text.substr(0, scheme + kept)) + "xxxxx" + std::string(rest.substr(at));
}

}  // namespace platform::redis
