#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/record.h"

namespace velmora::engine {

// One bid, as a client sends it and as the update message carries it.
struct Bid {
  std::string AuctionID;
  std::string UserID;
  double Amount = 0;
  std::int64_t Timestamp = 0;
};

constexpr auto DescribeJson(const Bid*) {
  using platform::json::Field;
  return platform::json::Record("Bid", Field("auction_id", &Bid::AuctionID),
                                Field("user_id", &Bid::UserID), Field("amount", &Bid::Amount),
                                Field("timestamp", &Bid::Timestamp));
}

// A bid from a client's (cleaned) message; on failure the error is the decoder's message.
platform::Result<Bid> DecodeBid(std::string_view message);

// The "BID_UPDATE" message announcing an accepted bid. A decoded bid's amount is always
// finite; for one that is not, which has no JSON form, the result is empty.
std::string EncodeUpdate(const Bid& bid);

// The update message around its timestamp: `before`, the timestamp in decimal and `after`
// make the same text as EncodeUpdate, for a timestamp that is read elsewhere.
struct UpdateAroundTimestamp {
  std::string before;
  std::string after;
};
UpdateAroundTimestamp EncodeUpdateAroundTimestamp(const Bid& bid);

// The texts with which a bid is rejected.
platform::Error InvalidBidPayload(const platform::Error& decodeError);
platform::Error AuctionClosed(std::string_view auctionID);
platform::Error AuctionEnded(std::string_view auctionID);
platform::Error BidTooLow(double amount, double currentPrice);
// A bid that would open an auction beyond the configured bound.
platform::Error AuctionLimitReached();
// A bid that the shared store could not decide.
platform::Error StoreUnavailable();
platform::Error StoreTimedOut();

}  // namespace velmora::engine
