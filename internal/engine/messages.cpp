/*
 * Turns bids to and from JSON, builds the "BID_UPDATE" message, splits that message around its
 * timestamp, and builds the error texts that reject a bid. EncodeUpdateAroundTimestamp relies on
 * EncodeUpdate putting the timestamp last inside "data".
 */
#include "internal/engine/messages.h"

#include "platform/json/json.h"
#include "platform/log.h"

namespace velmora::engine {

platform::Result<Bid> DecodeBid(std::string_view message) {
  platform::Result<Bid> result;
  result.error = platform::json::Decode(message, result.value);
  // On a failed decode, fields filled before the failure are reset, so the caller never sees a
  // partial bid.
  if (result.error) result.value = Bid{};
  return result;
}

std::string EncodeUpdate(const Bid& bid) {
  return platform::json::Encode({{"data", bid}, {"type", "BID_UPDATE"}}).value;
}

UpdateAroundTimestamp EncodeUpdateAroundTimestamp(const Bid& bid) {
  // The timestamp is the last member of "data", and "type" follows with a fixed value, so
  // the text after the timestamp is always this.
  static constexpr std::string_view tail = R"(0},"type":"BID_UPDATE"})";
  Bid zeroed = bid;
  // With a zero timestamp, the text ends in "0" followed by the tail, and that "0" is the
  // timestamp's only digit.
  zeroed.Timestamp = 0;
  std::string text = EncodeUpdate(zeroed);
  // Any other ending, such as the empty text for an amount with no JSON form, gives two empty
  // parts.
  if (!text.ends_with(tail)) return {};
  text.resize(text.size() - tail.size());
  // `before` ends just after "timestamp":, and `after` is the tail without its leading "0", so
  // before + "123" + after encodes a bid with timestamp 123.
  return {std::move(text), std::string(tail.substr(1))};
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

platform::Error StoreUnavailable() {
  return platform::Error("auction store unavailable");
}

platform::Error StoreTimedOut() {
  return platform::Error("auction store timed out");
}

}  // namespace velmora::engine
