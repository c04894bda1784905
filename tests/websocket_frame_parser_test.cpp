/*
 * Tests a WebSocket frame-header parser that keeps state from one Parse call to the next. Each
 * call is given the unread bytes at a frame start and returns one of five outcomes: a request for
 * more bytes, a decoded header with its byte size, a 1002 violation with its reasons, a length
 * with the top bit set, or a 1009 read-limit breach. Head builds client headers and Describe
 * flattens outcomes into strings, so a table case can compare a whole sequence of calls at once.
 * Because fragment state and the message byte count carry across calls, the order of headers
 * within a case matters. Unmask is checked against a plain byte-by-byte XOR.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/websocket/frame.h"
#include "platform/websocket/frame_parser.h"

namespace {

using namespace platform::websocket;
using Kind = FrameParse::Kind;

// A 64-bit length with this bit set is reported as kLengthTopBitSet, while kTopBit - 1 is still
// returned as a header.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
const std::string kKey = "\x0A\x0B\x0C\x0D";

// A client frame header: `byte0` as sent, the length in `form` (7, 16 or 64 bits; 0 picks
// the shortest), then the mask key when the mask bit is set.
std::string Head(std::uint8_t byte0, std::uint64_t length, int form = 0, bool masked = true) {
  // With form 0 the shortest form is picked: for example, 125 gives 7, 126 gives 16, and 65536
  // gives 64.
  if (form == 0) form = length <= 125 ? 7 : length <= 0xFFFF ? 16 : 64;
  const char maskBit = masked ? '\x80' : '\0';
  std::string head(1, static_cast<char>(byte0));
  if (form == 7) {
    // The mask flag is the top bit of the second byte, and the low seven bits hold the length
    // itself.
    head += static_cast<char>(maskBit | static_cast<char>(length));
  } else {
    // 126 in the seven-bit field announces a 16-bit length, and 127 announces a 64-bit length.
    head += static_cast<char>(maskBit | (form == 16 ? 126 : 127));
    // The length is written big-endian, starting from shift 8 for two bytes or 56 for eight; 300
    // in 16 bits becomes 0x01 0x2C.
    for (int shift = form - 8; shift >= 0; shift -= 8) {
      head += static_cast<char>(length >> shift & 0xFF);
    }
  }
  // An unmasked header is how the cases provoke "bad MASK". With the key, the header sizes come to
  // 2 + 4, 4 + 4 and 10 + 4, which are the 6, 8 and 14 in the expected strings.
  if (masked) head += kKey;
  return head;
}

// An outcome as one line, so that a table can say what it expects.
std::string Describe(const FrameParse& parse) {
  switch (parse.kind) {
    case Kind::kNeedMore:
      // needed is the total number of bytes the parser wants present from the frame start, not how
      // many more it wants.
      return "need " + std::to_string(parse.needed);
    case Kind::kHeader: {
      const FrameHeader& h = parse.header;
      return std::string(h.fin ? "fin " : "") + "op " + std::to_string(h.opcode) + " len " +
             std::to_string(h.length) + " size " + std::to_string(h.size);
    }
    case Kind::kProtocolViolation:
      // The reasons arrive already joined with ", " in the order the parser checked them.
      return "1002 " + parse.reasons;
    case Kind::kLengthTopBitSet:
      return "top bit";
    case Kind::kOverReadLimit:
      return "1009";
  }
  return "?";
}

// Each byte string is given to one parser in turn, as the front of the unread bytes when
// a frame starts; payloads are not the parser's business and are left out.
TEST(FrameParserTest, OutcomesOfHeadersInTurn) {
  // A limit of 0 means no read limit, as the "no limit" case shows, and want[i] is the outcome
  // expected for heads[i].
  struct Case {
    std::string name;
    std::int64_t limit;
    std::vector<std::string> heads;
    std::vector<std::string> want;
  };
  // The read limit counts data bytes across a message: 256 + 257 = 513 > 512 gives 1009, and so
  // does 511 + 0 + 2. Control frames are not counted, so limit 4 accepts 3 + 1 around a 125-byte
  // ping. Even with limit 0, two lengths of 2^63 - 1 plus 2 overflow 64 bits and end in 1009.
  const std::vector<Case> cases = {
      {"nothing yet", 0, {"", "\x81"}, {"need 2", "need 2"}},
      {"final text", 0, {Head(0x81, 5)}, {"fin op 1 len 5 size 6"}},
      {"bytes after the header are not taken",
       0,
       {Head(0x82, 3) + "abc" + Head(0x81, 1)},
       {"fin op 2 len 3 size 6"}},
      {"lengths 125, 126 and 65535",
       0,
       {Head(0x82, 125), Head(0x82, 126), Head(0x82, 65535)},
       {"fin op 2 len 125 size 6", "fin op 2 len 126 size 8", "fin op 2 len 65535 size 8"}},
      {"64-bit lengths",
       0,
       {Head(0x82, 65536), Head(0x82, kTopBit - 1)},
       {"fin op 2 len 65536 size 14", "fin op 2 len 9223372036854775807 size 14"}},
      {"longer forms than needed are taken as sent",
       0,
       {Head(0x81, 5, 16), Head(0x81, 0, 64)},
       {"fin op 1 len 5 size 8", "fin op 1 len 0 size 14"}},
      {"fragments",
       0,
       {Head(0x01, 2), Head(0x00, 0), Head(0x80, 2), Head(0x02, 1)},
       {"op 1 len 2 size 6", "op 0 len 0 size 6", "fin op 0 len 2 size 6", "op 2 len 1 size 6"}},
      {"control frames inside a fragmented message count for nothing",
       4,
       {Head(0x01, 3), Head(0x89, 125), Head(0x8A, 0), Head(0x88, 2), Head(0x80, 1)},
       {"op 1 len 3 size 6", "fin op 9 len 125 size 6", "fin op 10 len 0 size 6",
        "fin op 8 len 2 size 6", "fin op 0 len 1 size 6"}},
      {"data before FIN",
       0,
       {Head(0x01, 1), Head(0x89, 0), Head(0x81, 1)},
       {"op 1 len 1 size 6", "fin op 9 len 0 size 6", "1002 data before FIN"}},
      {"continuation with no message open", 0, {Head(0x80, 1)}, {"1002 continuation after FIN"}},
      {"continuation after a finished message",
       0,
       {Head(0x01, 1), Head(0x80, 1), Head(0x00, 1)},
       {"op 1 len 1 size 6", "fin op 0 len 1 size 6", "1002 continuation after FIN"}},
      {"every first-byte violation, in order",
       0,
       {Head(0xF3, 200, 0, false).substr(0, 2)},
       {"1002 RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"}},
      {"control frame violations, in order",
       0,
       {Head(0x49, 126, 0, false).substr(0, 2)},
       {"1002 RSV1 set, len > 125 for control, FIN not set on control, bad MASK"}},
      {"first bytes are judged alone", 0, {"\x81\x05"}, {"1002 bad MASK"}},
      {"first bytes come before the top bit",
       512,
       {Head(0x81, kTopBit, 64, false)},
       {"1002 bad MASK"}},
      {"first bytes come before the read limit", 512, {Head(0xC1, 1000)}, {"1002 RSV1 set"}},
      {"top bit, with and without a limit", 0, {Head(0x82, kTopBit)}, {"top bit"}},
      {"top bit before the read limit", 512, {Head(0x82, ~std::uint64_t{0})}, {"top bit"}},
      {"top bit judged before the mask key", 512, {Head(0x82, kTopBit).substr(0, 10)}, {"top bit"}},
      {"read limit reached exactly",
       512,
       {Head(0x81, 512), Head(0x81, 512)},
       {"fin op 1 len 512 size 8", "fin op 1 len 512 size 8"}},
      {"read limit passed by one frame", 512, {Head(0x81, 513)}, {"1009"}},
      {"read limit passed across fragments",
       512,
       {Head(0x01, 256), Head(0x00, 257)},
       {"op 1 len 256 size 8", "1009"}},
      {"read limit passed by a last fragment",
       512,
       {Head(0x02, 511), Head(0x00, 0), Head(0x80, 2)},
       {"op 2 len 511 size 8", "op 0 len 0 size 6", "1009"}},
      {"read limit judged once the mask key is there",
       512,
       {Head(0x81, 513).substr(0, 4), Head(0x81, 513).substr(0, 7), Head(0x81, 513)},
       {"need 8", "need 8", "1009"}},
      {"no limit", 0, {Head(0x81, 1 << 20)}, {"fin op 1 len 1048576 size 14"}},
      {"declared bytes beyond 64 bits",
       0,
       {Head(0x02, kTopBit - 1), Head(0x00, kTopBit - 1), Head(0x80, 2)},
       {"op 2 len 9223372036854775807 size 14", "op 0 len 9223372036854775807 size 14", "1009"}},
  };
  // A fresh parser per case keeps open-message state and byte counts from leaking between cases.
  for (const Case& c : cases) {
    FrameParser parser;
    parser.SetReadLimit(c.limit);
    std::vector<std::string> got;
    for (const std::string& head : c.heads) got.push_back(Describe(parser.Parse(head)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Setting -1 clears the earlier 512, so a 513-byte frame comes back as a header rather than 1009.
TEST(FrameParserTest, NegativeLimitMeansNone) {
  FrameParser parser;
  parser.SetReadLimit(512);
  parser.SetReadLimit(-1);
  EXPECT_EQ(parser.Parse(Head(0x81, 513)).kind, Kind::kHeader);
}

// A header cut anywhere asks for the bytes of its next check and counts nothing: what
// follows it is judged against the whole header once.
TEST(FrameParserTest, HeadersSplitAtEveryByte) {
  struct Case {
    bool inMessage;  // a fragmented message is open before the header
    std::string head;
    std::vector<std::size_t> needed;  // by the number of bytes there
    FrameHeader want;
  };
  // For Head(0x82, 300), a cut at 0 or 1 byte asks for 2, a cut at 2 or 3 asks for 4 to reach the
  // extended length, and a cut at 4 to 7 asks for 8 to cover the mask key.
  const std::vector<Case> cases = {
      {false, Head(0x01, 100), {2, 2, 6, 6, 6, 6}, {false, 1, 100, {10, 11, 12, 13}, 6}},
      {false, Head(0x82, 300), {2, 2, 4, 4, 8, 8, 8, 8}, {true, 2, 300, {10, 11, 12, 13}, 8}},
      {true,
       Head(0x00, 400, 64),
       {2, 2, 10, 10, 10, 10, 10, 10, 10, 10, 14, 14, 14, 14},
       {false, 0, 400, {10, 11, 12, 13}, 14}},
      {true, Head(0x89, 125), {2, 2, 6, 6, 6, 6}, {true, 9, 125, {10, 11, 12, 13}, 6}},
  };
  for (const Case& c : cases) {
    FrameParser parser;
    parser.SetReadLimit(512);
    // An empty opening fragment makes the following continuation legal and leaves the message open
    // around the ping case.
    if (c.inMessage) {
      ASSERT_EQ(parser.Parse(Head(0x01, 0)).kind, Kind::kHeader);
    }
    ASSERT_EQ(c.needed.size(), c.head.size());
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      // Cut headers must not add to the message count, which the check after the whole header
      // relies on.
      const FrameParse parse = parser.Parse(std::string_view(c.head).substr(0, cut));
      EXPECT_EQ(Describe(parse), "need " + std::to_string(c.needed[cut]))
          << testing::PrintToString(c.head) << " cut after " << cut;
    }
    // The trailing "payload" shows that bytes after the header are not taken into the header.
    const FrameParse whole = parser.Parse(c.head + "payload");
    ASSERT_EQ(whole.kind, Kind::kHeader) << Describe(whole);
    EXPECT_EQ(whole.header.fin, c.want.fin);
    EXPECT_EQ(whole.header.opcode, c.want.opcode);
    EXPECT_EQ(whole.header.length, c.want.length);
    EXPECT_EQ(whole.header.mask, c.want.mask);
    EXPECT_EQ(whole.header.size, c.want.size);
    // A header that finished a message leaves nothing to continue; of the four cases, only the
    // unfragmented 0x82 frame is skipped.
    if (!c.inMessage && c.want.fin) continue;
    // The last fragment reaches the limit exactly only if the header counted once, or not
    // at all for a control frame.
    const std::uint64_t rest = 512 - (IsControl(c.want.opcode) ? 0 : c.want.length);
    EXPECT_EQ(Describe(parser.Parse(Head(0x80, rest))),
              "fin op 0 len " + std::to_string(rest) + " size " + (rest > 125 ? "8" : "6"))
        << testing::PrintToString(c.head);
  }
}

TEST(FrameParserTest, UnmaskMatchesTheKeyByteByByte) {
  const std::array<std::uint8_t, 4> mask = {0x12, 0x9A, 0xF0, 0x07};
  std::string original;
  // Seventy bytes of a wrapping pattern give each position a different value, so a key byte
  // applied at the wrong index shows up.
  for (int i = 0; i < 70; ++i) original += static_cast<char>(i * 37 + 5);
  // Start offsets shift the span's alignment, and the sizes sit at and around multiples of 4, 8
  // and 16, including empty.
  for (std::size_t start : {0, 1, 3}) {
    for (std::size_t size : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 64}) {
      // offset is where the span falls within the payload, so key index (offset + i) % 4 applies;
      // 1001 starts at key byte 1.
      for (std::uint64_t offset : {0, 1, 2, 3, 4, 6, 1001}) {
        std::string bytes = original;
        Unmask(std::span(bytes).subspan(start, size), mask, offset);
        std::string want = original;
        // The whole string is compared, so bytes outside the span must come back untouched.
        for (std::size_t i = 0; i < size; ++i) want[start + i] ^= mask[(offset + i) % 4];
        EXPECT_EQ(bytes, want) << "start " << start << " size " << size << " offset " << offset;
      }
    }
  }
}

}  // namespace
