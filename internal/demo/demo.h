#pragma once

// The live demo page (-demo): one self-contained HTML page, embedded in the binary, that
// bids over /ws on the same origin and shows the auctions as their updates arrive.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace velmora::demo {

// The page's bytes (internal/demo/page.html, embedded at build time).
std::string_view Page();

// The route "/": the page for GET and HEAD, 405 for any other method.
boost::asio::awaitable<void> ServePage(platform::http::ResponseWriter& w,
                                       const platform::http::Request& r);

}  // namespace velmora::demo
