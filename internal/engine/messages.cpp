#include "internal/engine/messages.h"

#include "platform/json/json.h"
#include "platform/log.h"

namespace velmora::engine {

platform::Result<Bid> DecodeBid(std::string_view message) {
  platform::Result<Bid> result;
  result.error = platform::json::Decode(message, result.value);
  if (result.error) result.value = Bid{};
  return result;
}

std::string EncodeUpdate(const Bid& bid) {
  return platform::json::Encode({{"data", bid}, {"type", "BID_UPDATE"}}).value;
}

platform::Error InvalidBidPayload(const platform::Error& decodeError) {
  return platform::Error("invalid bid payload: " + decodeError.Message());
}

platform::Error AuctionClosed(std::string_view auctionID) {
  return platform::Error("auction " + std::string(auctionID) + " is closed");
}

platform::Error AuctionEnded(std::string_view auctionID) {
  return platform::Error("auction " + std::string(auctionID) + " has ended");
}

platform::Error BidTooLow(double amount, double currentPrice) {
  return platform::Error("bid amount " + platform::log::Fixed2(amount) +
                         " must be higher than current price " +
                         platform::log::Fixed2(currentPrice));
}

platform::Error AuctionLimitReached() {
  return platform::Error("auction limit reached");
}

}  // namespace velmora::engine
