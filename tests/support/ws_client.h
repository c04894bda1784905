#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tcp_client.h"

namespace velmora::testing {

using namespace std::chrono_literals;

// Frame opcodes.
enum WsOpcode : int {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// A frame as it came from the server.
struct WsFrame {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked

  // For a close frame: the code, or nothing when the payload holds none.
  std::optional<int> CloseCode() const;
  std::string CloseReason() const;
};

// A frame to put on the wire. Every field may break the protocol on purpose.
struct WsFrameDraft {
  int opcode = kWsText;
  bool fin = true;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  bool mask = true;
  std::array<std::uint8_t, 4> maskKey{0x37, 0xFA, 0x21, 0x3D};
  std::string payload;
  // The length written in the header instead of the payload's size.
  std::optional<std::uint64_t> declaredLength;
  // Forces the 16-bit (126) or 64-bit (127) length form; 0 picks the shortest.
  int lengthForm = 0;
};

// A final, masked frame; change the other fields afterwards to break the rules.
WsFrameDraft WsFrameOf(int opcode, std::string payload = "");

// The bytes of a client frame.
std::string EncodeWsFrame(const WsFrameDraft& draft);

// The payload of a close frame: the code in network order and the reason.
std::string WsClosePayload(int code, std::string_view reason = "");

// The key every WsClient sends, and the accept value the server must answer it with.
inline constexpr std::string_view kWsTestKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kWsTestAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An upgrade request for `path` on 127.0.0.1:port with the given extra header lines.
std::string WsUpgradeRequest(int port, const std::string& path = "/ws",
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// A blocking WebSocket client for tests, over TcpClient, with a time limit on every read.
class WsClient {
 public:
  explicit WsClient(int port);

  bool Connected() const { return tcp_.Connected(); }
  // Sends the upgrade request and reads the answer's head; true on a 101 answer carrying
  // the right accept value. Response() then holds the head (and body, on refusal).
  bool Upgrade(const std::string& path = "/ws",
               const std::vector<std::pair<std::string, std::string>>& extra = {},
               std::chrono::milliseconds timeout = 5s);
  const std::string& Response() const { return response_; }

  void SendFrame(const WsFrameDraft& draft);
  void SendRaw(std::string_view bytes) { tcp_.Send(bytes); }
  void SendText(std::string_view text);
  void SendBinary(std::string_view bytes);
  void SendPing(std::string_view payload = "");
  void SendPong(std::string_view payload = "");
  // With no code, an empty close frame.
  void SendClose(std::optional<int> code, std::string_view reason = "");

  // The next frame, or nothing when the time runs out or the stream ends first; a frame
  // that has only partly arrived stays buffered for the next call.
  std::optional<WsFrame> ReadFrame(std::chrono::milliseconds timeout = 5s);
  // The next frame that is not a ping; pings on the way are answered with pongs when
  // `answerPings`, and counted in PingsSeen().
  std::optional<WsFrame> ReadNonPing(std::chrono::milliseconds timeout = 5s,
                                     bool answerPings = false);
  int PingsSeen() const { return pingsSeen_; }
  // True when the server closes the TCP connection within the time; frames on the way are
  // skipped.
  bool WaitForClose(std::chrono::milliseconds timeout = 5s);

  // For raw use; reading through it after frames have been read loses buffered bytes.
  TcpClient& Tcp() { return tcp_; }

 private:
  // Takes one whole frame off the front of the buffer, if it holds one.
  std::optional<WsFrame> TakeFrame();
  // Appends what arrives, waiting until the deadline for something; false on end of stream,
  // error or timeout.
  bool Receive(std::chrono::steady_clock::time_point deadline);

  TcpClient tcp_;
  int port_;
  std::string response_;
  int pingsSeen_ = 0;
  std::string in_;  // received, not yet taken; frames start at inStart_
  std::size_t inStart_ = 0;
  bool eof_ = false;
};

}  // namespace velmora::testing
