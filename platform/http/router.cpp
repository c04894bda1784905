/*
 * Router keeps exact routes and prefix routes in registration order, and Find tries exact paths
 * before the longest matching prefix. Route answers one request. A "*" target is handled on its
 * own. For any method other than CONNECT, an unclean path gets a 301 to its cleaned form.
 * Otherwise the request goes to the handler Find gives, or gets a 404. Failed registrations end
 * the process through log::Fatal.
 */
#include "platform/http/router.h"

#include <boost/asio/use_awaitable.hpp>

#include "platform/ascii.h"
#include "platform/http/path.h"
#include "platform/log.h"

namespace platform::http {
namespace {

// Makes the redirect target fit inside a double-quoted href attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A header value carries ASCII only: other bytes are percent-escaped.
std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Byte 0xC3 becomes "%C3"; ASCII bytes, '%' included, pass unchanged.
    if (c >= 0x80) {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& writer, const Request& request, std::string_view target) {
  std::string location = HexEscapeNonAscii(target);
  writer.SetHeader("Location", location);
  // Only GET and HEAD get a Content-Type, and only GET gets the HTML body.
  if (request.method == "GET" || request.method == "HEAD") {
    writer.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  writer.WriteHeader(301);
  if (request.method == "GET") {
    writer.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

void NotFound(ResponseWriter& writer) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  writer.Write("404 page not found\n");
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  if (Find(pattern)) log::Fatal("http: multiple registrations for " + pattern);
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

void Router::HandlePrefix(std::string prefix, Handler handler) {
  // A prefix must end in '/', so "/api/" cannot match "/apix".
  if (prefix.empty() || prefix.back() != '/') log::Fatal("http: prefix without final slash");
  for (const auto& [known, unused] : prefixes_) {
    if (known == prefix) log::Fatal("http: multiple registrations for " + prefix);
  }
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

const Handler* Router::Find(std::string_view path) const {
  for (const auto& [pattern, handler] : routes_) {
    // An exact route wins over every prefix.
    if (pattern == path) return &handler;
  }
  const Handler* longest = nullptr;
  std::size_t longestSize = 0;
  for (const auto& [prefix, handler] : prefixes_) {
    // The longest prefix wins: for "/a/b/c", "/a/b/" beats "/a/".
    if (path.starts_with(prefix) && prefix.size() > longestSize) {
      longest = &handler;
      longestSize = prefix.size();
    }
  }
  return longest;
}

boost::asio::awaitable<void> Route(const Router& router, ResponseWriter& writer,
                                   const Request& request) {
  // For the asterisk form, OPTIONS gets an empty 200 and any other method a 400; on HTTP/1.1 that
  // 400 also closes the connection.
  if (request.target == "*") {
    if (request.method == "OPTIONS") {
      writer.SetHeader("Content-Length", "0");
    } else {
      if (request.version >= 11) writer.SetHeader("Connection", "close");
      writer.WriteHeader(400);
    }
    co_return;
  }
  TargetParts target = SplitTarget(request.target);
  // CONNECT targets are authorities, not paths, so they are neither cleaned nor redirected.
  if (request.method != "CONNECT") {
    std::string cleaned = CleanPath(target.path);
    // "/a/../b?x=1" is redirected to "/b?x=1". After this check, target.path is already clean when
    // it reaches Find.
    if (cleaned != target.path) {
      if (!target.query.empty()) (cleaned += '?') += target.query;
      Redirect(writer, request, cleaned);
      co_return;
    }
  }
  if (const Handler* handler = router.Find(target.path)) {
    co_await (*handler)(writer, request);
    co_return;
  }
  // Reached when neither an exact route nor a prefix names the path.
  NotFound(writer);
}

}  // namespace platform::http
