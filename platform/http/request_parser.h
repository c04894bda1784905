#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "platform/http/head_screen.h"
#include "platform/http/request.h"

namespace platform::http {

// Beast's HTTP/1 parsing engine, filling our Request. Beast's own message container caps a
// header value at 64 KiB, below the head size this server accepts; fields go straight into
// Request::headers instead. Body bytes are parsed past and dropped: no handler reads them.
// The head reaches Beast through a HeadScreen (see there), so Beast judges the request line,
// the syntax of each field and the framing headers, and no header value besides those.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::string remoteAddress) {
    request_.remoteAddress = std::move(remoteAddress);
  }

  Request& request() { return request_; }

  // Parses from `unparsed`, the input from where the parser stands, and gives how many of
  // its bytes were used. Bytes of the head may be rewritten in place.
  std::size_t Put(boost::asio::mutable_buffer unparsed, boost::beast::error_code& ec);

  // Whether the connection stays open after the answer: for HTTP/1.1 unless "close" is
  // named, for HTTP/1.0 only when "keep-alive" is, in a Connection (or Proxy-Connection)
  // value read as a token list.
  bool KeepAlive() const;

  // The request line was sound but named a major version above 1.
  bool VersionUnsupported() const { return versionUnsupported_; }

 private:
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  // Both bypass the screen: Put and KeepAlive stand in for them.
  using basic_parser<true>::put;
  using basic_parser<true>::keep_alive;

  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code& ec) override;

  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }

  void on_field_impl(field, string_view name, string_view value, error_code& ec) override;

  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  HeadScreen screen_;
  bool versionUnsupported_ = false;
  Request request_;
};

}  // namespace platform::http
