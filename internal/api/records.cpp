#include "internal/api/records.h"

#include "platform/json/encode.h"

namespace velmora::api {

std::optional<std::string> AuctionJson(std::string_view auctionID, std::string_view storedText) {
  if (storedText.size() < 3 || storedText.front() != '{' || storedText.back() != '}') return {};
  // The id is written by our encoder: invalid UTF-8 becomes U+FFFD, HTML-special characters
  // are escaped, exactly as in every other text the service writes.
  std::string out = "{\"auction_id\":" + platform::json::Encode(auctionID).value + ",";
  out.append(storedText.substr(1));
  return out;
}

std::string LiveAuctionsJson(const repository::LiveAuctions& live) {
  std::string out = "{\"auctions\":[";
  bool first = true;
  for (const repository::StoredAuction& auction : live.auctions) {
    if (!auction.text) continue;
    std::optional<std::string> record = AuctionJson(auction.id, *auction.text);
    if (!record) continue;
    if (!first) out += ',';
    first = false;
    out += *record;
  }
  out += "],\"now\":" + std::to_string(live.now) + "}";
  return out;
}

}  // namespace velmora::api
