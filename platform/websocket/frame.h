#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// RFC 6455 framing rules shared by the connection and its tests.
namespace platform::websocket {

// Message types, equal to the frame opcodes that carry them.
enum MessageType : int {
  TextMessage = 1,
  BinaryMessage = 2,
  CloseMessage = 8,
  PingMessage = 9,
  PongMessage = 10,
};

// Close codes, as a close frame carries them.
enum CloseCode : int {
  CloseNormalClosure = 1000,
  CloseGoingAway = 1001,
  CloseProtocolError = 1002,
  CloseUnsupportedData = 1003,
  CloseNoStatusReceived = 1005,  // never sent: stands for a close frame without a code
  CloseAbnormalClosure = 1006,   // never sent: stands for a stream that ended without a close
  CloseInvalidFramePayloadData = 1007,
  ClosePolicyViolation = 1008,
  CloseMessageTooBig = 1009,
  CloseMandatoryExtension = 1010,
  CloseInternalServerErr = 1011,
  CloseTLSHandshake = 1015,
};

constexpr int kContinuationFrame = 0;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxHeaderSize = 14;

inline bool IsControl(int opcode) {
  return opcode >= 8;
}

// The protocol violations visible in a client frame's first two bytes, in a fixed order,
// joined with ", "; empty when there are none. `messageInProgress`: a fragmented message
// has started and not yet finished.
std::string FirstBytesViolations(std::uint8_t byte0, std::uint8_t byte1, bool messageInProgress);

// Writes an unmasked frame header into `out` (at least kMaxHeaderSize bytes); gives its size.
std::size_t EncodeHeader(std::uint8_t* out, bool fin, int opcode, std::uint64_t payloadLength);

// A close frame's payload: the code in network order and the reason; empty for 1005,
// which stands for "no code".
std::string ClosePayload(int code, std::string_view reason);

// The close payload sent for protocol violations: code 1002 and the reasons, cut to fit a
// control frame.
std::string ProtocolErrorPayload(std::string_view reasons);

// Codes a peer may put in a close frame.
bool IsValidReceivedCloseCode(int code);

// The message text of a close error: "websocket: close 1000 (normal): reason".
std::string CloseErrorText(int code, std::string_view reason);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace platform::websocket
