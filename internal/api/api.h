#pragma once

// The read-only auction API (-api):
//   GET /api/auctions/{id}       one auction, the id percent-decoded from the path
//   GET /api/auctions?limit=N    the live auctions, soonest end first, with the server's clock
// HEAD alike; every other method 405. Answers are never cached; with allowed origins set, a
// request from one of them may read the answer from a page of that origin.

#include <memory>
#include <string>
#include <vector>

#include "internal/api/auction_source.h"
#include "platform/http/router.h"

namespace velmora::api {

inline constexpr std::size_t defaultListLimit = 100;
inline constexpr std::size_t maxListLimit = 1000;

// Adds the API's routes to `router`. `allowedOrigins` are the origins besides the service's
// own whose pages may read the answers; empty, no cross-origin header is ever sent.
void Register(platform::http::Router& router, std::shared_ptr<AuctionSource> source,
              std::vector<std::string> allowedOrigins);

}  // namespace velmora::api
