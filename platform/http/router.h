#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// Exact-path routes, and subtree routes for every path under a prefix; a request reaches a
// route only through the matching rules (path cleaning, redirects, "*" targets, the 404
// answer).
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  // Every path that starts with `prefix` (which ends in "/"), unless an exact route or a
  // longer prefix names it.
  void HandlePrefix(std::string prefix, Handler handler);
  // The handler for a cleaned path, or nullptr.
  const Handler* Find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

// Answers one request through the router's matching rules: the "*" target, path cleaning
// with its redirect, the exact-path routes, and the 404 answer.
boost::asio::awaitable<void> Route(const Router& router, ResponseWriter& writer,
                                   const Request& request);

}  // namespace platform::http
