// The JSON reader on any bytes, read as a bid and as an auction state. What decodes must
// encode to clean JSON text that decodes again to the same record, and white space around
// the value must change nothing.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/engine/messages.h"
#include "internal/repository/memory.h"
#include "platform/json/json.h"
#include "platform/websocket/frame.h"

namespace {

using velmora::engine::Bid;
using velmora::repository::AuctionState;
namespace json = platform::json;

bool SameNumber(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool Same(const Bid& a, const Bid& b) {
  return a.AuctionID == b.AuctionID && a.UserID == b.UserID && SameNumber(a.Amount, b.Amount) &&
         a.Timestamp == b.Timestamp;
}

bool Same(const AuctionState& a, const AuctionState& b) {
  return SameNumber(a.CurrentPrice, b.CurrentPrice) && a.HighestBidder == b.HighestBidder &&
         a.EndTime == b.EndTime && a.IsActive == b.IsActive;
}

bool TextsAreUtf8(const Bid& bid) {
  return platform::websocket::IsValidUtf8(bid.AuctionID) &&
         platform::websocket::IsValidUtf8(bid.UserID);
}

bool TextsAreUtf8(const AuctionState& state) {
  return platform::websocket::IsValidUtf8(state.HighestBidder);
}

bool AllFinite(const Bid& bid) {
  return std::isfinite(bid.Amount);
}

bool AllFinite(const AuctionState& state) {
  return std::isfinite(state.CurrentPrice);
}

// Written text is compact, valid UTF-8, and carries no raw control byte and none of the
// characters escaped for HTML.
void CheckWrittenText(std::string_view text) {
  FUZZ_CHECK(platform::websocket::IsValidUtf8(text), text);
  for (unsigned char c : text) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', text);
  }
  FUZZ_CHECK(text.find("\xe2\x80\xa8") == std::string_view::npos &&
                 text.find("\xe2\x80\xa9") == std::string_view::npos,
             text);
}

template <class Record>
void CheckRoundTrip(std::string_view input) {
  Record record;
  platform::Error error = json::Decode(input, record);

  Record wrapped;
  platform::Error wrappedError = json::Decode(" \t\r\n" + std::string(input) + "\n\r\t ", wrapped);
  FUZZ_CHECK(static_cast<bool>(error) == static_cast<bool>(wrappedError), input);
  if (error) {
    FUZZ_CHECK(!error.Message().empty(), input);
    return;
  }
  FUZZ_CHECK(Same(record, wrapped), input);
  FUZZ_CHECK(TextsAreUtf8(record), input);
  FUZZ_CHECK(AllFinite(record), input);

  auto encoded = json::Encode(record);
  FUZZ_CHECK(!encoded.error, encoded.error.Message());
  CheckWrittenText(encoded.value);

  Record again;
  platform::Error againError = json::Decode(encoded.value, again);
  FUZZ_CHECK(!againError, encoded.value + " -> " + againError.Message());
  FUZZ_CHECK(Same(record, again), encoded.value);
  FUZZ_CHECK(json::Encode(again).value == encoded.value, encoded.value);
}

void CheckBidMessages(std::string_view input) {
  auto decoded = velmora::engine::DecodeBid(input);
  if (decoded.error) {
    FUZZ_CHECK(Same(decoded.value, Bid{}), input);
    return;
  }
  const std::string update = velmora::engine::EncodeUpdate(decoded.value);
  CheckWrittenText(update);
  const std::string data = json::Encode(decoded.value).value;
  FUZZ_CHECK(update == "{\"data\":" + data + ",\"type\":\"BID_UPDATE\"}", update);
}

void CheckStore(std::string_view input) {
  AuctionState state;
  if (json::Decode(input, state)) return;
  velmora::repository::MemoryRepository store;
  platform::Context ctx;
  FUZZ_CHECK(!store.SaveAuctionState(ctx, "a", state));
  auto loaded = store.GetAuctionState(ctx, "a");
  FUZZ_CHECK(!loaded.error && loaded.value.has_value(), loaded.error.Message());
  FUZZ_CHECK(Same(*loaded.value, state), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip<Bid>(input);
  CheckRoundTrip<AuctionState>(input);
  CheckBidMessages(input);
  CheckStore(input);
  return 0;
}
