// The WebSocket frame reader on any byte stream from a client: the connection reads whole
// messages with the service's read limit until the read fails, answering control frames on
// the way. Everything it delivers and writes back is compared with a plain model of the
// framing rules, and the limits are checked on their own as well.
//
// Input: the first byte is the size of the pieces in which the stream is written (0: all at
// once), so that frames split across reads are covered; the rest is the stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/frame_rules.h"
#include "fuzz/socket_pair.h"
#include "fuzz/stream_client.h"
#include "platform/websocket/conn.h"

namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using asio::ip::tcp;

// A small limit, as a service sets one, so that inputs of a few hundred bytes reach the
// too-big path.
constexpr std::size_t kReadLimit = 512;

// One message as the reader delivers it or the model predicts it; the defaulted equality lets the
// two message vectors be compared element by element.
struct Message {
  int type = 0;
  std::string data;
  bool operator==(const Message&) const = default;
};

// What one stream leads to: the messages delivered, how the read ended, and the bytes the
// server sent back.
struct Outcome {
  std::vector<Message> messages;
  std::string error;
  // Set only when the read ended with a close code: one the client sent, or 1005 or 1006 from the
  // model; a protocol error or the read limit leaves it empty.
  std::optional<std::pair<int, std::string>> close;
  int pongs = 0;
  // Filled by the client coroutine with everything the server sends until it closes, so it holds
  // both pongs and close frames in order.
  std::string written;
};

// ---- The model -------------------------------------------------------------------------

std::string ServerFrame(int opcode, std::string_view payload) {
  std::string frame;
  // FIN set and mask bit clear, with a 7-bit length only; for example, a 1009 close becomes 0x88
  // 0x02 0x03 0xF1.
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(payload.size());  // control payloads only: at most 125
  frame += payload;
  return frame;
}

std::string CodeBytes(int code) {
  // Big-endian close code: 1002 gives the bytes 0x03 0xEA.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The error text the connection is expected to report: code 1006 with reason "unexpected EOF"
// gives "websocket: close 1006 (abnormal closure): unexpected EOF", and an unnamed code such as
// 3000 gives just "websocket: close 3000".
std::string CloseText(int code, std::string_view reason) {
  static const std::vector<std::pair<int, std::string_view>> names = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1015, "TLS handshake error"}};
  std::string text = "websocket: close " + std::to_string(code);
  for (const auto& [known, name] : names) {
    if (known == code) text += " (" + std::string(name) + ")";
  }
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

bool ValidCloseCode(int code) {
  // Codes a client may send; 1004 to 1006 and 1014 to 2999 are refused.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// UTF-8 by its definition: decode each sequence and reject what decodes out of bounds.
bool Utf8(std::string_view text) {
  // Smallest code point for each count of continuation bytes, so overlong forms fail: C0 80
  // decodes to 0, which is below 0x80.
  static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = lead;
    if (lead >= 0x80) {
      // Lead patterns 110xxxxx, 1110xxxx and 11110xxx; continuation bytes and F8 to FF as leads
      // are refused.
      if (lead >> 5 == 0x6) {
        extra = 1, point = lead & 0x1F;
      } else if (lead >> 4 == 0xE) {
        extra = 2, point = lead & 0x0F;
      } else if (lead >> 3 == 0x1E) {
        extra = 3, point = lead & 0x07;
      } else {
        return false;
      }
    }
    // A sequence needs 1 + extra bytes from i; E2 82 at the end leaves 2 bytes for extra 2, so it
    // is cut.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if (next >> 6 != 2) return false;
      point = point << 6 | (next & 0x3F);
    }
    // Surrogates and points past 0x10FFFF are refused; F4 90 80 80 decodes to 0x110000.
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += 1 + extra;
  }
  return true;
}

// Walks the stream frame by frame and returns at the first ending; the loop has no other exit, and
// a finite stream always reaches EOF, a violation, the limit or a close.
Outcome Model(std::string_view stream) {
  Outcome out;
  std::size_t pos = 0;
  // Takes a 64-bit count so a declared length is compared without narrowing; pos never passes the
  // stream's size, so the subtraction cannot wrap.
  auto has = [&](std::uint64_t n) { return stream.size() - pos >= n; };
  auto bigEndian = [&](int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(stream[pos + i]);
    pos += count;
    return value;
  };
  // Writes nothing itself; callers append the echoed close frame first when one is due.
  auto closeError = [&](int code, std::string reason) {
    out.error = CloseText(code, reason);
    out.close = {code, std::move(reason)};
    return out;
  };
  auto protocolError = [&](const std::string& reasons) {
    // Control payloads stop at 125 bytes, so long reasons keep only their first 123 bytes after
    // the code.
    std::string payload = (CodeBytes(1002) + reasons).substr(0, 125);
    out.written += ServerFrame(8, payload);
    out.error = "websocket: " + reasons;
    return out;
  };
  // A stream ending anywhere inside or before a frame is reported as 1006 with nothing written
  // back.
  auto eof = [&] { return closeError(1006, "unexpected EOF"); };

  Message message;
  bool inMessage = false;
  // Sum of data-frame lengths in the message in progress, reset when a final frame completes it.
  std::uint64_t declared = 0;
  for (;;) {
    if (!has(2)) return eof();
    const auto b0 = static_cast<std::uint8_t>(stream[pos]);
    const auto b1 = static_cast<std::uint8_t>(stream[pos + 1]);
    // Any reasons from the first two bytes end the read before the length or key is taken.
    if (std::string reasons = velmora::fuzz::FirstBytesViolations(b0, b1, inMessage);
        !reasons.empty()) {
      return protocolError(reasons);
    }
    pos += 2;
    const int opcode = b0 & 0x0F;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (!has(2)) return eof();
      length = bigEndian(2);
    } else if (length == 127) {
      if (!has(8)) return eof();
      length = bigEndian(8);
      // A 64-bit length with the top bit set reports the limit error but, unlike the check below,
      // writes no close frame.
      if (length >> 63) {
        out.error = "websocket: read limit exceeded";
        return out;
      }
    }
    // The key is read before the limit is judged, so a header cut inside its key ends as EOF even
    // when over the limit.
    if (!has(4)) return eof();
    const std::string_view mask = stream.substr(pos, 4);
    pos += 4;
    if (opcode < 8) {
      declared += length;
      // Judged on declared lengths before the payload arrives: a non-final frame of 300 then one
      // of 300 gives 600 > 512, and a 1009 close is written.
      if (declared > kReadLimit) {
        out.written += ServerFrame(8, CodeBytes(1009));
        out.error = "websocket: read limit exceeded";
        return out;
      }
    }
    if (!has(length)) return eof();
    std::string payload(stream.substr(pos, length));
    pos += length;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];

    if (opcode < 8) {
      // A continuation keeps the type of the frame that opened the message.
      if (opcode != 0) message.type = opcode;
      message.data += payload;
      inMessage = true;
      if (b0 & 0x80) {
        out.messages.push_back(std::move(message));
        message = {};
        inMessage = false;
        declared = 0;
      }
    } else if (opcode == 9) {
      // Pings are answered with a pong carrying the same payload.
      out.written += ServerFrame(10, payload);
    } else if (opcode == 10) {
      ++out.pongs;
    } else {
      // An empty or one-byte close payload is echoed as an empty close and reported as 1005.
      if (payload.size() < 2) {
        out.written += ServerFrame(8, "");
        return closeError(1005, "");
      }
      const int code =
          static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]);
      if (!ValidCloseCode(code)) return protocolError("bad close code " + std::to_string(code));
      std::string reason = payload.substr(2);
      if (!Utf8(reason)) return protocolError("invalid utf8 payload in close frame");
      // The echo carries the code only, never the reason.
      out.written += ServerFrame(8, CodeBytes(code));
      return closeError(code, std::move(reason));
    }
  }
}

// ---- The connection --------------------------------------------------------------------

asio::awaitable<void> Serve(ws::Conn& conn, Outcome& out, bool& done) {
  // Every message needs at least a 6-byte frame, so this bounds the loop for any input.
  for (;;) {
    ws::ReadResult result = co_await conn.ReadMessage();
    if (result.error) {
      out.error = result.error.Message();
      if (result.close) out.close = {result.close->code, result.close->text};
      // The read is repeated once to require that a failure persists with the same message.
      ws::ReadResult again = co_await conn.ReadMessage();
      FUZZ_CHECK(again.error.Message() == out.error, "a failed read must stay failed");
      break;
    }
    FUZZ_CHECK(result.data.size() <= kReadLimit, "a delivered message exceeds the read limit");
    FUZZ_CHECK(result.type == ws::TextMessage || result.type == ws::BinaryMessage);
    out.messages.push_back({result.type, std::move(result.data)});
  }
  // done is set only once the loop has ended and the connection is closed; Run checks it to detect
  // a hang.
  conn.Close();
  done = true;
}

Outcome Run(std::string_view stream, std::size_t piece) {
  auto& io = velmora::fuzz::Loop();
  auto [server, peer] = velmora::fuzz::SocketPair(io);
  ws::Conn conn(std::move(server));
  conn.SetReadLimit(kReadLimit);
  Outcome out;
  conn.SetPongHandler([&out](std::string_view) { ++out.pongs; });
  bool served = false;
  asio::co_spawn(io, Serve(conn, out, served), asio::detached);
  asio::co_spawn(io, velmora::fuzz::PlayClient(peer, stream, piece, out.written), asio::detached);
  // The shared loop stopped after the previous input, so it must be restarted; run_for bounds a
  // reader that never finishes.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  FUZZ_CHECK(served && io.stopped(), "the reader hangs on a finite stream");
  return out;
}

// Frames the server sends are final, unmasked, and control frames carry at most 125 bytes.
void CheckServerFrames(std::string_view bytes) {
  while (!bytes.empty()) {
    FUZZ_CHECK(bytes.size() >= 2, "a cut frame");
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    // Checked apart from the model, so malformed output is caught even if the model agrees with
    // it.
    FUZZ_CHECK(b0 & 0x80 && !(b1 & 0x80), "frames to the client are final and unmasked");
    const int opcode = b0 & 0x0F;
    FUZZ_CHECK(opcode == ws::CloseMessage || opcode == ws::PongMessage, "only answers are made");
    const std::size_t length = b1 & 0x7F;
    // Only a 7-bit length is read here; 126 and 127 exceed the control limit and fail.
    FUZZ_CHECK(length <= ws::kMaxControlPayload, "a control payload over 125 bytes");
    FUZZ_CHECK(bytes.size() >= 2 + length, "a cut frame");
    if (opcode == ws::CloseMessage) {
      FUZZ_CHECK(bytes.size() == 2 + length, "nothing may follow a close frame");
    }
    bytes.remove_prefix(2 + length);
  }
}

std::string Describe(const Outcome& o) {
  // Counts only, so failure reports stay short on large inputs.
  std::string text = "messages " + std::to_string(o.messages.size()) + ", pongs " +
                     std::to_string(o.pongs) + ", error \"" + o.error + "\", written " +
                     std::to_string(o.written.size()) + " bytes";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer keeps inputs that return -1 out of the corpus.
  if (size == 0 || size > 64 * 1024) return -1;
  const std::size_t piece = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome got = Run(stream, piece);
  // The model always sees the whole stream, so the piece size must not change any result.
  const Outcome want = Model(stream);
  CheckServerFrames(got.written);
  const std::string both = "got " + Describe(got) + "\n  want " + Describe(want);
  FUZZ_CHECK(got.messages == want.messages, both);
  FUZZ_CHECK(got.pongs == want.pongs, both);
  FUZZ_CHECK(got.error == want.error, both);
  FUZZ_CHECK(got.close == want.close, both);
  FUZZ_CHECK(got.written == want.written, both);
  return 0;
}
