#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "platform/http/server.h"

namespace platform::http {

// Beast's HTTP/1 parsing engine, filling our Request. Beast's own message container caps a
// header value at 64 KiB, below the head size this server accepts; fields go straight into
// Request::headers instead. Body bytes are parsed past and dropped: no handler reads them.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::string remoteAddress) {
    request_.remoteAddress = std::move(remoteAddress);
  }

  Request& request() { return request_; }

 private:
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
    ec = {};
  }

  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }

  void on_field_impl(field, string_view name, string_view value, error_code& ec) override {
    // Fields of a chunked body's trailer come after the head; they are not the request's.
    if (!is_header_done()) {
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      request_.headers.emplace_back(std::string(name.data(), name.size()),
                                    std::string(value.data(), value.size()));
    }
    ec = {};
  }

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

  Request request_;
};

}  // namespace platform::http
