#pragma once

// The read API's bodies, spliced from stored record texts: the stored members are passed on
// byte for byte, so an answer is the same whichever store kept the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/repository/stored_auction.h"

namespace velmora::api {

// {"auction_id":<id>, then the stored record's members; nothing when the stored text is not
// an object with members.
std::optional<std::string> AuctionJson(std::string_view auctionID, std::string_view storedText);

// {"auctions":[...],"now":<seconds>}; records that are not objects with members are left out.
std::string LiveAuctionsJson(const repository::LiveAuctions& live);

}  // namespace velmora::api
