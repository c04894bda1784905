/*
 * Encodes client frames from drafts, builds the upgrade request, and parses the server's frames.
 * After Upgrade the client reads the socket itself: Receive appends raw bytes to in_, TakeFrame
 * parses one whole frame from inStart_ on, and ReadFrame alternates the two until a frame arrives
 * or the deadline passes. Upgrade moves whatever TcpClient had already buffered into in_, so later
 * reads through Tcp() miss those bytes. ReadNonPing and WaitForClose are loops over ReadFrame and
 * Receive that share one deadline.
 */
#include "tests/support/ws_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace velmora::testing {

// Big-endian: bytes 0x03 0xE9 give 1001.
std::optional<int> WsFrame::CloseCode() const {
  if (payload.size() < 2) return std::nullopt;
  return static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]);
}

// Empty for a payload of zero, one or two bytes.
std::string WsFrame::CloseReason() const {
  return payload.size() > 2 ? payload.substr(2) : "";
}

// First byte: FIN 0x80, RSV1 to RSV3 0x40, 0x20 and 0x10, and the opcode's low four bits, so an
// opcode over 15 wraps.
std::string EncodeWsFrame(const WsFrameDraft& draft) {
  std::string out;
  out +=
      static_cast<char>((draft.fin ? 0x80 : 0) | (draft.rsv1 ? 0x40 : 0) | (draft.rsv2 ? 0x20 : 0) |
                        (draft.rsv3 ? 0x10 : 0) | (draft.opcode & 0x0F));
  // declaredLength changes only the header; the payload written is always the draft's whole
  // payload.
  const std::uint64_t length = draft.declaredLength.value_or(draft.payload.size());
  const char maskBit = draft.mask ? static_cast<char>(0x80) : 0;
  int form = draft.lengthForm;
  // With form 0, length 125 takes the 7-bit form, 126 the 16-bit one and 70000 the 64-bit one. Any
  // forced value other than 16 or 64 falls to the 7-bit form, which keeps only the low seven bits:
  // 300 is written as 44.
  if (form == 0) form = length <= 125 ? 7 : length <= 0xFFFF ? 16 : 64;
  if (form == 16) {
    out += static_cast<char>(maskBit | 126);
    // Big-endian, the low 16 bits only: 3000 is written as 0x0B 0xB8.
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
  } else if (form == 64) {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
  } else {
    out += static_cast<char>(maskBit | static_cast<char>(length & 0x7F));
  }
  // The key is written only when masking; an unmasked draft sends its payload as is.
  if (draft.mask) {
    for (std::uint8_t b : draft.maskKey) out += static_cast<char>(b);
  }
  // Payload byte i is XORed with key byte i % 4.
  for (std::size_t i = 0; i < draft.payload.size(); ++i) {
    out +=
        draft.mask ? static_cast<char>(draft.payload[i] ^ draft.maskKey[i % 4]) : draft.payload[i];
  }
  return out;
}

WsFrameDraft WsFrameOf(int opcode, std::string payload) {
  WsFrameDraft draft;
  draft.opcode = opcode;
  draft.payload = std::move(payload);
  return draft;
}

// Code 1000 gives 0x03 0xE8; codes are cut to their low 16 bits.
std::string WsClosePayload(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8 & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return payload;
}

// The extra lines follow the fixed ones in the given order; the blank line appended last ends the
// head.
std::string WsUpgradeRequest(int port, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        std::string(kWsTestKey) + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  return request + "\r\n";
}

WsClient::WsClient(int port) : tcp_(port), port_(port) {}

bool WsClient::Upgrade(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& extra,
                       std::chrono::milliseconds timeout) {
  tcp_.Send(WsUpgradeRequest(port_, path, extra));
  response_ = tcp_.ReadUntil("\r\n\r\n", timeout);
  // Frames may have come with the head; from here on this client reads the socket itself.
  in_ = tcp_.ReadAll(0ms);
  if (!response_.starts_with("HTTP/1.1 101 ")) {
    // On refusal the body gets up to 200 ms more, and in_ is emptied so no frame can be read from
    // it.
    response_ += in_ + tcp_.ReadAll(200ms);
    in_.clear();
    return false;
  }
  // The accept value must appear as its own header line with this exact spelling of the name.
  return response_.find("\r\nSec-WebSocket-Accept: " + std::string(kWsTestAccept) + "\r\n") !=
         std::string::npos;
}

void WsClient::SendFrame(const WsFrameDraft& draft) {
  tcp_.Send(EncodeWsFrame(draft));
}

void WsClient::SendText(std::string_view text) {
  SendFrame(WsFrameOf(kWsText, std::string(text)));
}

void WsClient::SendBinary(std::string_view bytes) {
  SendFrame(WsFrameOf(kWsBinary, std::string(bytes)));
}

void WsClient::SendPing(std::string_view payload) {
  SendFrame(WsFrameOf(kWsPing, std::string(payload)));
}

void WsClient::SendPong(std::string_view payload) {
  SendFrame(WsFrameOf(kWsPong, std::string(payload)));
}

void WsClient::SendClose(std::optional<int> code, std::string_view reason) {
  SendFrame(WsFrameOf(kWsClose, code ? WsClosePayload(*code, reason) : ""));
}

// Consumes nothing when the frame is incomplete, so the next call after a Receive retries from the
// same inStart_.
std::optional<WsFrame> WsClient::TakeFrame() {
  const std::string_view in = std::string_view(in_).substr(inStart_);
  if (in.size() < 2) return std::nullopt;
  WsFrame frame;
  const auto byte0 = static_cast<std::uint8_t>(in[0]);
  const auto byte1 = static_cast<std::uint8_t>(in[1]);
  frame.fin = byte0 & 0x80;
  frame.rsv1 = byte0 & 0x40;
  frame.rsv2 = byte0 & 0x20;
  frame.rsv3 = byte0 & 0x10;
  frame.opcode = byte0 & 0x0F;
  frame.masked = byte1 & 0x80;
  std::size_t at = 2;
  std::uint64_t length = byte1 & 0x7F;
  // 126 announces a 2-byte length, 127 an 8-byte one, both big-endian.
  if (length >= 126) {
    const std::size_t size = length == 126 ? 2 : 8;
    if (in.size() < at + size) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < size; ++i)
      length = length << 8 | static_cast<std::uint8_t>(in[at + i]);
    at += size;
  }
  const std::size_t maskAt = at;
  if (frame.masked) at += 4;
  // Comparing against in.size() - at, not at + length, keeps a huge 64-bit length from
  // overflowing.
  if (in.size() < at || in.size() - at < length) return std::nullopt;
  frame.payload = std::string(in.substr(at, static_cast<std::size_t>(length)));
  if (frame.masked) {
    // The key sits at maskAt, just before the payload.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= in[maskAt + i % 4];
  }
  inStart_ += at + static_cast<std::size_t>(length);
  // Once more than half of in_ has been taken, the taken part is erased, so erasing stays rare and
  // the buffer does not grow without bound.
  if (inStart_ > in_.size() / 2) {
    in_.erase(0, inStart_);
    inStart_ = 0;
  }
  return frame;
}

bool WsClient::Receive(std::chrono::steady_clock::time_point deadline) {
  // eof_ stays set: after the stream has ended, every later call returns false without polling.
  if (eof_ || !tcp_.Connected()) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{tcp_.Fd(), POLLIN, 0};
  // A past deadline is clamped to 0, so poll checks once without waiting. A timeout returns false
  // but leaves eof_ unset, so reading can go on later.
  if (::poll(&p, 1, static_cast<int>(std::max(0ms, left).count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(tcp_.Fd(), chunk, sizeof chunk, 0);
  // recv gives 0 on end of stream and -1 on error; both end reading for good.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<WsFrame> WsClient::ReadFrame(std::chrono::milliseconds timeout) {
  // One deadline for the whole read, so several Receive calls share the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::optional<WsFrame> frame = TakeFrame()) return frame;
    if (!Receive(deadline)) return std::nullopt;
  }
}

bool WsClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes pile up in in_ unparsed; the result is eof_, which is also true when the stream had
  // ended before the call.
  while (Receive(deadline)) {
  }
  return eof_;
}

std::optional<WsFrame> WsClient::ReadNonPing(std::chrono::milliseconds timeout, bool answerPings) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each ReadFrame gets only the time left, so a stream of pings cannot stretch the total past
    // the timeout.
    if (left <= 0ms) return std::nullopt;
    std::optional<WsFrame> frame = ReadFrame(left);
    if (!frame || frame->opcode != kWsPing) return frame;
    ++pingsSeen_;
    if (answerPings) SendPong(frame->payload);
  }
}

}  // namespace velmora::testing
