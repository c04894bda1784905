/*
 * Pure, stateless helpers for RFC 6455 framing: checking the first two bytes of a received frame,
 * encoding unmasked outgoing headers, building close payloads, naming close codes in error text
 * and checking UTF-8. Each works only from its arguments.
 */
#include "platform/websocket/frame.h"

namespace platform::websocket {

std::string FirstBytesViolations(std::uint8_t byte0, std::uint8_t byte1, bool messageInProgress) {
  const bool fin = byte0 & 0x80;
  const int opcode = byte0 & 0x0F;
  const bool masked = byte1 & 0x80;
  // The 7-bit length field, where 126 and 127 mean an extended length follows; both are above 125,
  // so a control frame using either is flagged.
  const int length = byte1 & 0x7F;

  std::string reasons;
  auto add = [&reasons](std::string_view reason) {
    if (!reasons.empty()) reasons += ", ";
    reasons += reason;
  };
  // No extension is ever negotiated, so every reserved bit is a violation.
  if (byte0 & 0x40) add("RSV1 set");
  if (byte0 & 0x20) add("RSV2 set");
  if (byte0 & 0x10) add("RSV3 set");
  switch (opcode) {
    case kContinuationFrame:
      if (!messageInProgress) add("continuation after FIN");
      break;
    case TextMessage:
    case BinaryMessage:
      if (messageInProgress) add("data before FIN");
      break;
    case CloseMessage:
    case PingMessage:
    case PongMessage:
      if (length > static_cast<int>(kMaxControlPayload)) add("len > 125 for control");
      if (!fin) add("FIN not set on control");
      break;
    default:
      add("bad opcode " + std::to_string(opcode));
  }
  // Checked last, keeping the fixed order in which the reasons are joined.
  if (!masked) add("bad MASK");
  return reasons;
}

std::size_t EncodeHeader(std::uint8_t* out, bool fin, int opcode, std::uint64_t payloadLength) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  // Three encodings, e.g. 100 takes 2 bytes, 1000 takes 4 (126, then 0x03 0xE8) and 70000 takes 10
  // (127, then eight big-endian bytes).
  if (payloadLength <= 125) {
    out[1] = static_cast<std::uint8_t>(payloadLength);
    return 2;
  }
  if (payloadLength <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadLength >> 8);
    out[3] = static_cast<std::uint8_t>(payloadLength);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payloadLength >> (56 - 8 * i));
  return 10;
}

std::string ClosePayload(int code, std::string_view reason) {
  // Returns empty instead of encoding 1005, so no frame ever carries that code.
  if (code == CloseNoStatusReceived) return {};
  std::string payload;
  payload += static_cast<char>(code >> 8 & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return payload;
}

std::string ProtocolErrorPayload(std::string_view reasons) {
  std::string payload = ClosePayload(CloseProtocolError, reasons);
  // Only the reasons are cut, since the code fills the first two bytes; e.g. 200 reason bytes
  // leave 123.
  if (payload.size() > kMaxControlPayload) payload.resize(kMaxControlPayload);
  return payload;
}

bool IsValidReceivedCloseCode(int code) {
  // Refuses 1004 to 1006, 1014 to 2999 (1015 included) and anything outside 1000 to 4999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

namespace {

std::string_view CloseCodeName(int code) {
  switch (code) {
    case CloseNormalClosure:
      return "normal";
    case CloseGoingAway:
      return "going away";
    case CloseProtocolError:
      return "protocol error";
    case CloseUnsupportedData:
      return "unsupported data";
    case CloseNoStatusReceived:
      return "no status";
    case CloseAbnormalClosure:
      return "abnormal closure";
    case CloseInvalidFramePayloadData:
      return "invalid payload data";
    case ClosePolicyViolation:
      return "policy violation";
    case CloseMessageTooBig:
      return "message too big";
    case CloseMandatoryExtension:
      return "mandatory extension missing";
    case CloseInternalServerErr:
      return "internal server error";
    case CloseTLSHandshake:
      return "TLS handshake error";
  }
  // Unknown codes get an empty name, which makes CloseErrorText leave out the parenthesised part.
  return {};
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  // E.g. 1001 with no reason gives "websocket: close 1001 (going away)"; 4000 with reason "x"
  // gives "websocket: close 4000: x".
  std::string text = "websocket: close " + std::to_string(code);
  if (std::string_view name = CloseCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t min;
    std::uint32_t cp;
    // The lead byte's top bits give the sequence length and its remaining bits start the code
    // point; continuation bytes and 0xF8 or above are refused as leads.
    if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    // The minimum rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace platform::websocket
