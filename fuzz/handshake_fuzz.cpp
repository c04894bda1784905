// The WebSocket handshake on any request head: the checks must refuse with the status of the
// first rule that fails (each rule restated here from its definition), and the upgrade must
// answer exactly as the checks decided: a refusal through the response, a closed connection
// when the client sent bytes early, or the 101 answer alone.
//
// Input: a request head; bytes after its blank line are what the client sent too early.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/socket_pair.h"
#include "platform/http/connection.h"
#include "platform/http/request_parser.h"
#include "platform/websocket/handshake.h"
#include "platform/websocket/url_host.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace ws = platform::websocket;
using asio::ip::tcp;

const std::vector<std::string> kAllowedOrigins = {"https://Allowed.example"};

// ---- The rules, restated ---------------------------------------------------------------

char Lower(char c) {
  // Lowers ASCII A to Z only; every other byte, high bytes included, stays as it is, whatever the
  // locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strings of different length never match: "Upgrade" equals "UPGRADE" but not "Upgrade ".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Every header whose name matches ignoring case, in request order; an absent header gives an empty
// vector, and callers that take [0] use the first occurrence.
std::vector<std::string> Values(const http::Request& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : request.headers) {
    if (EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

// Space, tab, comma and quotes are not token characters, so an item holding any of them is not
// plain.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Each value is a comma-separated list read item by item; the reading of a value stops at
// the first item that is not a plain token.
bool HasToken(const http::Request& request, std::string_view name, std::string_view token) {
  // Each header value is read on its own, so a later value can still supply the token after an
  // earlier one stopped being read.
  for (const std::string& value : Values(request, name)) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      std::string_view item(value);
      // With no comma left, the item runs to the end of the value; e.g. "keep-alive, Upgrade"
      // gives "keep-alive", then " Upgrade", which is trimmed to "Upgrade".
      item = item.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // An empty item, as from ",," or a trailing comma, is not plain and ends this value, as does
      // "up grade".
      bool plain = !item.empty();
      for (char c : item) plain = plain && TokenChar(c);
      if (!plain) break;
      if (EqualFold(item, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// Standard padded base64 of 16 bytes: 22 alphabet characters, then "==".
bool KeyOf16Bytes(std::string_view key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 16 bytes encode to 22 significant characters plus two '=' pads, so any other length or padding
  // is refused.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return key.substr(0, 22).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The status the checks must end with (0: upgrade), given what the origin rule decided.
int ExpectedStatus(const http::Request& request, bool originAllowed) {
  // The first rule that fails decides the status: a POST without "Connection: upgrade" gives 400,
  // not 405.
  if (!HasToken(request, "Connection", "upgrade")) return 400;
  if (!HasToken(request, "Upgrade", "websocket")) return 400;
  if (request.method != "GET") return 405;
  if (!HasToken(request, "Sec-Websocket-Version", "13")) return 400;
  // The origin decision comes from the code under test and is judged separately by
  // CheckOriginRule; only its place in the order is restated here.
  if (!originAllowed) return 403;
  auto keys = Values(request, "Sec-Websocket-Key");
  // Only the first Sec-Websocket-Key counts, so a valid later key cannot make up for a bad first
  // one.
  if (keys.empty() || !KeyOf16Bytes(keys[0])) return 400;
  return 0;
}

// The origin rule cannot be restated without a URL parser; what it allows is checked
// against the rule's three cases instead.
void CheckOriginRule(const http::Request& request, bool allowed) {
  auto origins = Values(request, "Origin");
  if (origins.empty()) {
    FUZZ_CHECK(allowed, "a request without Origin is refused");
    return;
  }
  bool listed = false;
  for (const auto& origin : kAllowedOrigins) listed = listed || EqualFold(origins[0], origin);
  if (listed) FUZZ_CHECK(allowed, "an allowed origin is refused: " + origins[0]);
  // What is left is an allowed origin that is not listed: it must parse as a URL whose host equals
  // the first Host header ignoring case, or the empty string when there is none.
  if (!allowed || listed) return;
  auto host = ws::UrlHost(origins[0]);
  auto hosts = Values(request, "Host");
  FUZZ_CHECK(host.has_value(), "an origin that is no URL is allowed: " + origins[0]);
  FUZZ_CHECK(EqualFold(*host, hosts.empty() ? std::string() : hosts[0]),
             "an origin of another host is allowed: " + origins[0]);
}

// ---- The upgrade -----------------------------------------------------------------------

class RecordingWriter : public http::ResponseWriter {
 public:
  // Holds the server end of the socket pair and the early bytes until Hijack hands both over.
  RecordingWriter(tcp::socket socket, std::string buffered)
      : socket_(std::make_unique<tcp::socket>(std::move(socket))), buffered_(std::move(buffered)) {}

  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int code) override { status = code; }
  void Write(std::string_view text) override { body += text; }
  // Hijack always succeeds and records that it ran, so CheckUpgrade can tell whether the upgrade
  // took the connection.
  platform::Result<http::Hijacked> Hijack() override {
    hijacked = true;
    return {http::Hijacked{std::move(socket_), std::move(buffered_)}, {}};
  }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  bool hijacked = false;

 private:
  std::unique_ptr<tcp::socket> socket_;
  std::string buffered_;
};

// The reason phrases for the three refusal statuses that ExpectedStatus can give; any other status
// maps to "?".
std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
  }
  return "?";
}

// Reads until any error, end of stream included, so it returns only after the server side has
// closed; bytes read together with the error are kept.
std::string ReadAll(tcp::socket& socket) {
  std::string bytes;
  char buffer[1024];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    bytes.append(buffer, n);
    if (ec) return bytes;
  }
}

void CheckUpgrade(const http::Request& request, std::string buffered,
                  const std::optional<ws::HandshakeFailure>& failure) {
  auto& io = velmora::fuzz::Loop();
  auto [server, peer] = velmora::fuzz::SocketPair(io);
  RecordingWriter writer(std::move(server), buffered);
  // Given the same origins as the checks, so that its decision matches the failure passed in.
  ws::Upgrader upgrader{.allowedOrigins = kAllowedOrigins};
  // Stays empty unless the coroutine finished, which is how a hang is told apart after run_for.
  std::optional<platform::Result<std::unique_ptr<ws::Conn>>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await ws::Upgrade(upgrader, writer, request); },
      asio::detached);
  // An io_context whose run has returned must be restarted before it can run again.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  FUZZ_CHECK(result.has_value(), "the upgrade hangs");

  if (failure) {
    FUZZ_CHECK(!result->value && result->error.Message() == failure->message);
    FUZZ_CHECK(!writer.hijacked, "a refused request must not take the connection");
    FUZZ_CHECK(writer.status == failure->status);
    // A refusal still advertises version 13 in its header.
    FUZZ_CHECK(writer.headers["Sec-Websocket-Version"] == "13");
    FUZZ_CHECK(writer.body == std::string(Reason(failure->status)) + "\n", writer.body);
    return;
  }
  FUZZ_CHECK(writer.hijacked && writer.status == 0 && writer.body.empty());
  // With early bytes the connection is taken over but closed without any answer, so the peer reads
  // end of stream at once.
  if (!buffered.empty()) {
    FUZZ_CHECK(!result->value, "early data must end the upgrade");
    FUZZ_CHECK(result->error.Message() ==
               "websocket: client sent data before handshake is complete");
    FUZZ_CHECK(ReadAll(peer).empty(), "nothing is answered to early data");
    return;
  }
  FUZZ_CHECK(result->value && !result->error, result->error.Message());
  result->value.reset();  // closes the server's end
  const std::string answer = ReadAll(peer);
  const std::string key = Values(request, "Sec-Websocket-Key")[0];
  FUZZ_CHECK(answer == ws::SwitchingProtocolsResponse(key), answer);
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  // The accept value is the base64 of a 20-byte SHA-1: 28 characters ending in one '=', followed
  // by the four bytes of the blank line.
  FUZZ_CHECK(answer.starts_with(head) && answer.size() == head.size() + 28 + 4 &&
                 answer.ends_with("=\r\n\r\n"),
             answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  http::RequestParser parser("127.0.0.1:1");
  parser.header_limit(static_cast<std::uint32_t>(http::kMaxHeadBytes));
  // Not eager, the parser stops at the end of the head, so `used` marks where the early bytes
  // begin.
  parser.eager(false);
  boost::beast::error_code ec;
  std::string bytes(input);  // the parser may rewrite the head in place
  const std::size_t used = parser.Put(asio::buffer(bytes), ec);
  // A return of -1 tells libFuzzer to keep the input out of its corpus.
  if (ec || !parser.is_header_done()) return -1;  // only heads the server would accept
  const http::Request& request = parser.request();

  // Taken once from the code under test, the origin decision is both judged by CheckOriginRule and
  // fed into ExpectedStatus.
  const bool originAllowed = ws::OriginAllowed(request, kAllowedOrigins);
  CheckOriginRule(request, originAllowed);
  const std::optional<ws::HandshakeFailure> failure = ws::CheckHandshake(request, kAllowedOrigins);
  const int expected = ExpectedStatus(request, originAllowed);
  FUZZ_CHECK((failure ? failure->status : 0) == expected,
             "status " + std::to_string(failure ? failure->status : 0) + ", want " +
                 std::to_string(expected) + (failure ? ": " + failure->message : ""));
  // The bytes after the head become the buffered data that the writer hands over on Hijack.
  CheckUpgrade(request, std::string(input.substr(used)), failure);
  return 0;
}
