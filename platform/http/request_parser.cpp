/*
 * Feeds input to Beast's basic_parser, through screen_ while the head is unfinished and directly
 * afterwards. The callbacks copy the request line and head fields into request_, which KeepAlive
 * later reads. Each Put must start where the previous one stopped, since screen_.Consumed keeps
 * the screen's position in step with the parser's.
 */
#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "platform/http/token_list.h"

namespace platform::http {

std::size_t RequestParser::Put(boost::asio::mutable_buffer unparsed, error_code& ec) {
  // Once the head is done, body bytes go straight to Beast, unscreened.
  if (is_header_done()) return put(unparsed, ec);
  char* data = static_cast<char*>(unparsed.data());
  // The screen may rewrite head bytes in place. It gives how many bytes Beast may see now, or npos
  // when it rejects a line ending.
  const std::size_t shown = screen_.Screen(data, unparsed.size());
  if (shown == std::string::npos) {
    // A request line that ends badly is one Beast itself calls a bad version.
    ec = screen_.OnRequestLine() ? boost::beast::http::error::bad_version
                                 : boost::beast::http::error::bad_line_ending;
    return 0;
  }
  const std::size_t used = put(boost::asio::buffer(data, shown), ec);
  // Reports what Beast actually used, which may be fewer bytes than were shown.
  screen_.Consumed(used);
  return used;
}

bool RequestParser::KeepAlive() const {
  bool close = false;
  bool keepAlive = false;
  for (std::string_view name : {"Connection", "Proxy-Connection"}) {
    for (std::string_view value : request_.Values(name)) {
      close = close || ListHasToken(value, "close");
      keepAlive = keepAlive || ListHasToken(value, "keep-alive");
    }
  }
  // "close" wins even when "keep-alive" is also named.
  if (close) return false;
  // HTTP/1.1 with no such header stays open; HTTP/1.0 stays open only with "Connection:
  // keep-alive".
  return request_.version >= 11 || keepAlive;
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  // The error code is the same as for a bad line, so the flag is the caller's only way to tell the
  // two cases apart.
  if (screen_.VersionUnsupported()) {
    versionUnsupported_ = true;
    ec = boost::beast::http::error::bad_version;
    return;
  }
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = static_cast<unsigned>(version);
  ec = {};
}

void RequestParser::on_field_impl(field, string_view name, string_view value, error_code& ec) {
  // Fields of a chunked body's trailer come after the head; they are not the request's.
  if (!is_header_done()) {
    // The name comes from screen_, not from Beast's view of head bytes that may have been
    // rewritten.
    std::string realName = screen_.RealName(std::string_view(name.data(), name.size()));
    // Leading and trailing spaces and tabs are stripped from the value.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    request_.headers.emplace_back(std::move(realName), std::string(value.data(), value.size()));
  }
  ec = {};
}

}  // namespace platform::http
