/*
 * Checks the frame-level helpers against fixed tables: FirstBytesViolations reads the first two
 * header bytes, EncodeHeader builds headers, ClosePayload and ProtocolErrorPayload build close
 * bodies, and there are tests for close-code validity, close error text and UTF-8 validation. Each
 * test runs its inputs in a loop and prints the failing input in the expectation message. In the
 * frame cases, byte0 holds FIN (0x80), RSV1 to RSV3 (0x40, 0x20, 0x10) and the opcode, and byte1
 * holds MASK (0x80) and the 7-bit length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/websocket/frame.h"

namespace {

using namespace platform::websocket;

// Violations are joined with ", " in a fixed order: RSV1, RSV2, RSV3, then the fragmentation or
// opcode fault, then control length, control FIN, and MASK. An empty string means the bytes are
// acceptable. inMessage says a fragmented data message is still open, so a continuation is
// expected and a new text or binary frame is refused.
TEST(FrameTest, FirstBytesViolationsInOrder) {
  struct Case {
    std::uint8_t byte0, byte1;
    bool inMessage;
    std::string want;
  };
  // Worked case: 0xD3 is FIN|RSV1|RSV3|opcode 3 and 0x05 lacks the MASK bit, which yields four
  // violations. 0x78 is a close opcode without FIN, with all RSV bits set; with 0x7F it is
  // unmasked and declares 127 bytes. It gets no "data before FIN" even though inMessage is set,
  // because control frames may arrive inside a message.
  const std::vector<Case> cases = {
      {0x81, 0x85, false, ""},  // masked final text
      {0x01, 0x85, false, ""},  // first fragment
      {0x80, 0x85, true, ""},   // last fragment
      {0x89, 0xFD, true, ""},   // ping of 125 inside a message
      {0xC1, 0x85, false, "RSV1 set"},
      {0xA1, 0x85, false, "RSV2 set"},
      {0x91, 0x85, false, "RSV3 set"},
      {0x80, 0x85, false, "continuation after FIN"},
      {0x81, 0x85, true, "data before FIN"},
      {0x82, 0x85, true, "data before FIN"},
      {0x83, 0x85, false, "bad opcode 3"},
      {0x87, 0x85, false, "bad opcode 7"},
      {0x8B, 0x85, false, "bad opcode 11"},
      {0x8F, 0x85, false, "bad opcode 15"},
      {0x89, 0xFE, false, "len > 125 for control"},
      {0x0A, 0x80, false, "FIN not set on control"},
      {0x81, 0x05, false, "bad MASK"},
      {0xD3, 0x05, false, "RSV1 set, RSV3 set, bad opcode 3, bad MASK"},
      {0x78, 0x7F, true,
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, "
       "FIN not set on control, bad MASK"},
      {0xF0, 0x00, false, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstBytesViolations(c.byte0, c.byte1, c.inMessage), c.want)
        << std::hex << int(c.byte0) << " " << int(c.byte1) << " inMessage=" << c.inMessage;
  }
}

// The 7-bit field holds lengths up to 125. 126 selects a 2-byte big-endian length, so 1024 becomes
// 7E 04 00. 127 selects an 8-byte one, so 65536 becomes 7F followed by 00 00 00 00 00 01 00 00.
// 65535 is the largest length that still fits the 2-byte form.
TEST(FrameTest, EncodeHeaderPicksShortestLengthForm) {
  struct Case {
    bool fin;
    int opcode;
    std::uint64_t length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, TextMessage, 0, std::string("\x81\x00", 2)},
      {true, TextMessage, 125, "\x81\x7D"},
      {false, TextMessage, 126, std::string("\x01\x7E\x00\x7E", 4)},
      {true, kContinuationFrame, 1024, std::string("\x80\x7E\x04\x00", 4)},
      {true, BinaryMessage, 65535, "\x82\x7E\xFF\xFF"},
      {true, BinaryMessage, 65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {true, CloseMessage, 2, "\x88\x02"},
  };
  for (const Case& c : cases) {
    std::uint8_t out[kMaxHeaderSize];
    std::size_t size = EncodeHeader(out, c.fin, c.opcode, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), c.want) << c.length;
  }
}

// The code is written as two big-endian bytes ahead of the reason. For example, 1009 is 0x03F1 and
// 4000 is 0x0FA0. ProtocolErrorPayload uses code 1002 (0x03EA) and cuts the reason so the whole
// payload is kMaxControlPayload bytes: 2 code bytes plus 123 reason bytes.
TEST(FrameTest, ClosePayloads) {
  EXPECT_EQ(ClosePayload(1005, ""), "") << "1005 stands for no code at all";
  EXPECT_EQ(ClosePayload(1009, ""), "\x03\xF1");
  EXPECT_EQ(ClosePayload(4000, "bye"),
            "\x0F\xA0"
            "bye");

  std::string reasons(200, 'r');
  std::string payload = ProtocolErrorPayload(reasons);
  EXPECT_EQ(payload.size(), kMaxControlPayload);
  EXPECT_EQ(payload, "\x03\xEA" + reasons.substr(0, 123));
  EXPECT_EQ(ProtocolErrorPayload("bad MASK"),
            "\x03\xEA"
            "bad MASK");
}

// The cases accept 1000–1003, 1007–1013 and 3000–4999. They reject 1004–1006, 1014–1016, anything
// below 1000, 2999, and 5000 and above.
TEST(FrameTest, ValidReceivedCloseCodes) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4999}) {
    EXPECT_TRUE(IsValidReceivedCloseCode(code)) << code;
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
    EXPECT_FALSE(IsValidReceivedCloseCode(code)) << code;
  }
}

// Known codes get a parenthesised name. Codes without a name, such as 1004, 1012, 1014 and 4000,
// get only the number. A non-empty reason is appended after ": ".
TEST(FrameTest, CloseErrorTexts) {
  struct Case {
    int code;
    std::string reason, want;
  };
  const std::vector<Case> cases = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "x", "websocket: close 1002 (protocol error): x"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1004, "", "websocket: close 1004"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1014, "", "websocket: close 1014"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "custom reason", "websocket: close 4000: custom reason"},
  };
  for (const Case& c : cases) EXPECT_EQ(CloseErrorText(c.code, c.reason), c.want);
}

// The bad inputs cover a stray continuation byte, a truncated lead byte, overlong forms (C0 AF, E0
// 80 AF), a surrogate, a code point above U+10FFFF, a 5-byte form and a sequence cut off at the
// end. ED 9F BF and F4 8F BF BF are the last values before the surrogates and at the top of the
// range.
TEST(FrameTest, Utf8Validation) {
  for (std::string_view good : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"}) {
    EXPECT_TRUE(IsValidUtf8(good)) << good;
  }
  for (std::string_view bad : {"\xFF", "\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF",
                               "\xED\xA0\x80",  // a surrogate
                               "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "ok\xE2\x82"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << testing::PrintToString(bad);
  }
}

}  // namespace
