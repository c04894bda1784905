/*
 * Checks the engine's bid messages. DecodeBid turns a client's JSON into a Bid with an error
 * field, EncodeUpdate wraps a Bid in a BID_UPDATE envelope with a fixed member order,
 * EncodeUpdateAroundTimestamp returns that same text split at the timestamp, and the error
 * builders format rejection texts. The decoding cases show that key matching ignores case, that
 * null and missing members become zero, that unknown members are skipped, and that a type mismatch
 * gives a message naming the field.
 */
#include "internal/engine/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::engine::Bid;
using velmora::engine::DecodeBid;
using velmora::engine::EncodeUpdate;

// This operator is in the anonymous namespace rather than the engine's, so gtest's EXPECT_EQ would
// not find it. The comparisons are therefore written as EXPECT_TRUE(a == b).
bool operator==(const Bid& a, const Bid& b) {
  return a.AuctionID == b.AuctionID && a.UserID == b.UserID && a.Amount == b.Amount &&
         a.Timestamp == b.Timestamp;
}

TEST(DecodeBidTest, AcceptedMessages) {
  struct Case {
    std::string message;
    Bid expected;
  };
  // Members may come in any order and in any letter case. A whole-message null gives the empty
  // Bid, and an amount of 1e-400 underflows to zero without an error, unlike the overflowing 1e309
  // among the rejected cases.
  const std::vector<Case> cases = {
      {R"({"auction_id":"a1","user_id":"u1","amount":1250.5,"timestamp":1700000000})",
       {"a1", "u1", 1250.5, 1700000000}},
      {R"({"timestamp":5,"amount":1500,"user_id":"u","auction_id":"a"})", {"a", "u", 1500, 5}},
      {R"({"auction_id":"a1","user_id":"u1"})", {"a1", "u1", 0, 0}},
      {R"({"Auction_ID":"x","AMOUNT":2})", {"x", "", 2, 0}},
      {R"({"auction_id":null,"user_id":null,"amount":null,"timestamp":null})", {}},
      {R"({"auction_id":"a","extra":{"nested":[1,2]},"amount":1e-400})", {"a", "", 0, 0}},
      {"null", {}},
      {"{}", {}},
      // The reader turns a raw line feed into a space before decoding.
      {R"({"auction_id":"a b","amount":1})", {"a b", "", 1, 0}},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBid(c.message);
    EXPECT_FALSE(decoded.error) << c.message << ": " << decoded.error.Message();
    EXPECT_TRUE(decoded.value == c.expected) << c.message;
  }
}

TEST(DecodeBidTest, RejectedMessagesCarryTheDecodersText) {
  // The timestamp must be written as an integer literal, so 1e3 is rejected even though its value
  // is whole. A raw tab inside a string is also rejected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"amount":"1500"})", "cannot decode string into Bid.amount of type number"},
      {R"({"timestamp":1.5})", "cannot decode number 1.5 into Bid.timestamp of type integer"},
      {R"({"timestamp":1e3})", "cannot decode number 1e3 into Bid.timestamp of type integer"},
      {R"({"timestamp":"5"})", "cannot decode string into Bid.timestamp of type integer"},
      {R"({"auction_id":7})", "cannot decode number into Bid.auction_id of type string"},
      {R"({"amount":1e309})",
       "cannot decode number 1e309 into Bid.amount of type number: out of range"},
      {"[]", "cannot decode array into Bid of type object"},
      {"42", "cannot decode number into Bid of type object"},
      {"{\"auction_id\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {R"({"auction_id":"a1")", "unexpected end of JSON input"},
      {"bid", "invalid character 'b' looking for beginning of value"},
  };
  for (const auto& [message, error] : cases) {
    auto decoded = DecodeBid(message);
    EXPECT_EQ(decoded.error.Message(), error) << message;
    // A rejected message leaves the decoded value at its default, so callers must check the error
    // before using the value.
    EXPECT_TRUE(decoded.value == Bid{}) << "a failed decoding gives nothing of use: " << message;
  }
}

TEST(EncodeUpdateTest, ExactText) {
  struct Case {
    Bid bid;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"a1", "u1", 1250.5, 1700000000},
       R"({"data":{"auction_id":"a1","user_id":"u1","amount":1250.5,"timestamp":1700000000},"type":"BID_UPDATE"})"},
      {{"a1", "u1", 1250.125, 1},
       R"({"data":{"auction_id":"a1","user_id":"u1","amount":1250.125,"timestamp":1},"type":"BID_UPDATE"})"},
      {{"a1", "u1", 1500, 1},
       R"({"data":{"auction_id":"a1","user_id":"u1","amount":1500,"timestamp":1},"type":"BID_UPDATE"})"},
      {{"a1", "u1", 1e21, 1},
       R"({"data":{"auction_id":"a1","user_id":"u1","amount":1e+21,"timestamp":1},"type":"BID_UPDATE"})"},
      {{"<b>&co", "<b>&co", 1001, -1},
       R"({"data":{"auction_id":"\u003cb\u003e\u0026co","user_id":"\u003cb\u003e\u0026co","amount":1001,"timestamp":-1},"type":"BID_UPDATE"})"},
      {{"", "", 0, 0},
       R"({"data":{"auction_id":"","user_id":"","amount":0,"timestamp":0},"type":"BID_UPDATE"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeUpdate(c.bid), c.text);
}

TEST(EncodeUpdateTest, MembersFollowTheRecordWhateverOrderTheClientUsed) {
  auto decoded =
      DecodeBid(R"({"timestamp":5,"amount":1250.5,"user_id":"u\u0031","AUCTION_ID":"a1"})");
  ASSERT_FALSE(decoded.error);
  decoded.value.Timestamp = 1700000000;  // the service's own clock replaces the client's
  EXPECT_EQ(
      EncodeUpdate(decoded.value),
      R"({"data":{"auction_id":"a1","user_id":"u1","amount":1250.5,"timestamp":1700000000},"type":"BID_UPDATE"})");
}

TEST(ErrorTextTest, Builders) {
  using namespace velmora::engine;
  // The decoder's message is kept unchanged after the invalid-payload prefix.
  EXPECT_EQ(InvalidBidPayload(DecodeBid("").error).Message(),
            "invalid bid payload: unexpected end of JSON input");
  EXPECT_EQ(AuctionClosed("a1").Message(), "auction a1 is closed");
  EXPECT_EQ(AuctionEnded("a1").Message(), "auction a1 has ended");
  // The id is inserted as given, so an empty id leaves two spaces and quotes or angle brackets are
  // not escaped.
  EXPECT_EQ(AuctionClosed("").Message(), "auction  is closed");
  EXPECT_EQ(AuctionEnded("<b>&\"x\"").Message(), "auction <b>&\"x\" has ended");
  // Both numbers are printed with two decimals. 999.999 rounds up to 1000.00, so the text can show
  // equal amounts. The stored 2.675 is slightly below that value and gives 2.67, while the exact
  // tie 0.125 goes to the even digit 0.12. 1e21 is printed in full digits rather than with an
  // exponent.
  const std::vector<std::tuple<double, double, std::string>> tooLow = {
      {900, 1000, "bid amount 900.00 must be higher than current price 1000.00"},
      {0, 1000, "bid amount 0.00 must be higher than current price 1000.00"},
      {999.999, 1000, "bid amount 1000.00 must be higher than current price 1000.00"},
      {2.675, 1250.5, "bid amount 2.67 must be higher than current price 1250.50"},
      {0.125, 1e21, "bid amount 0.12 must be higher than current price 1000000000000000000000.00"},
      {-5, 0, "bid amount -5.00 must be higher than current price 0.00"},
  };
  for (const auto& [amount, price, text] : tooLow)
    EXPECT_EQ(BidTooLow(amount, price).Message(), text);
}

// The update put together around a timestamp read elsewhere is the update itself, whatever
// the ids hold.
TEST(EncodeUpdateTest, AroundTheTimestampMakesTheSameText) {
  // The second bid's ids contain text that looks like a timestamp and like the envelope's closing,
  // so the split must come from the record's structure and not from searching the encoded text.
  const std::vector<Bid> bids = {
      {"a1", "u1", 1250.5, 1700000000},
      {R"(0},"type":"BID_UPDATE"})", "\"timestamp\":0}", 1e21, -5},
      {"", "", 0, 0},
  };
  for (const Bid& bid : bids) {
    auto parts = velmora::engine::EncodeUpdateAroundTimestamp(bid);
    // Putting the decimal timestamp between the two parts must give exactly the text of a single
    // EncodeUpdate.
    EXPECT_EQ(parts.before + std::to_string(bid.Timestamp) + parts.after, EncodeUpdate(bid))
        << bid.AuctionID;
  }
}

}  // namespace
