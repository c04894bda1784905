// The JSON reader on any bytes, read as a bid and as an auction state. What decodes must
// encode to clean JSON text that decodes again to the same record, and white space around
// the value must change nothing. The bytes also take a bid's way in: cleaned as a client's
// message is, then decoded.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/engine/messages.h"
#include "internal/hub/clean.h"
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

// UTF-8 of one code point.
std::string Utf8Of(std::uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// Unicode's White_Space characters, as UTF-8.
const std::vector<std::string>& WhiteSpace() {
  static const std::vector<std::string> spaces = [] {
    std::vector<std::string> all;
    for (std::uint32_t point : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u,
                                0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
      all.push_back(Utf8Of(point));
    }
    for (std::uint32_t point = 0x2000; point <= 0x200A; ++point) all.push_back(Utf8Of(point));
    return all;
  }();
  return spaces;
}

// The length of the white space character `text` starts with, or 0.
std::size_t LeadingSpace(std::string_view text) {
  for (const std::string& space : WhiteSpace()) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

bool AllSpace(std::string_view text) {
  while (std::size_t n = LeadingSpace(text)) text.remove_prefix(n);
  return text.empty();
}

// Cleaning turns line feeds into spaces and trims white space at both ends, nothing else.
std::string CheckCleaning(std::string_view input) {
  const std::string cleaned = velmora::hub::CleanMessage(std::string(input));
  std::string spaced(input);
  for (char& c : spaced) c = c == '\n' ? ' ' : c;
  FUZZ_CHECK(cleaned.find('\n') == std::string::npos, cleaned);
  for (const std::string& space : WhiteSpace()) {
    FUZZ_CHECK(!cleaned.starts_with(space) && !cleaned.ends_with(space), cleaned);
  }
  // Some run of white space before, the cleaned text, and white space only after it.
  bool found = false;
  std::string_view rest = spaced;
  for (;;) {
    if (rest.starts_with(cleaned) && AllSpace(rest.substr(cleaned.size()))) {
      found = true;
      break;
    }
    std::size_t n = LeadingSpace(rest);
    if (n == 0) break;
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(found, "cleaning cut more than white space, or changed the middle");
  FUZZ_CHECK(velmora::hub::CleanMessage(cleaned) == cleaned, "cleaning twice changes more");
  return cleaned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip<Bid>(input);
  CheckRoundTrip<AuctionState>(input);
  CheckBidMessages(input);
  CheckBidMessages(CheckCleaning(input));
  CheckStore(input);
  return 0;
}
