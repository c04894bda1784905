/*
 * Tests the server side of the websocket opening handshake. CheckHandshake validates a parsed
 * request and returns a status and message, OriginAllowed and UrlHost decide whether an Origin
 * header may connect, and AcceptKey builds the 101 answer. The UpgradeTest fixture then drives the
 * Upgrade coroutine on a private io_context. It uses a FakeWriter that records the HTTP reply and,
 * when Hijack is called, hands over a real loopback socket. That lets tests read exactly what
 * reached the client.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/websocket/accept_key.h"
#include "platform/websocket/handshake.h"
#include "platform/websocket/url_host.h"
#include "tests/support/tcp_client.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace platform::websocket;
using Headers = std::vector<std::pair<std::string, std::string>>;

// This is the same nonce used for the AcceptKey check below, so every successful handshake here
// must answer with that known accept value.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Headers are kept as an ordered list, so tests can send the same header name twice and check
// which line wins.
http::Request MakeRequest(Headers headers, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.target = "/ws";
  request.headers = std::move(headers);
  return request;
}

// The Host value includes a port, so the origin tests must match both host and port.
Headers GoodHeaders() {
  return {{"Host", "example.com:8080"},
          {"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", std::string(kKey)},
          {"Sec-WebSocket-Version", "13"}};
}

// GoodHeaders with the named header's value replaced, or the header removed when nullopt.
Headers With(const std::string& name, std::optional<std::string> value) {
  // Every line of the named header is dropped and the replacement goes at the end, so the header
  // order differs from GoodHeaders.
  Headers headers;
  for (auto& [key, old] : GoodHeaders()) {
    if (key != name) headers.emplace_back(key, old);
  }
  if (value) headers.emplace_back(name, *value);
  return headers;
}

const std::string kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
const std::string kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
const std::string kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
const std::string kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string kBadOrigin = "websocket: request origin not allowed";
const std::string kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";

// The cases pin down the order of checks. The Connection token comes first, then the Upgrade
// token, then the method (405), and the key comes last. A POST with no upgrade headers gets 400,
// and a foreign origin with POST gets 405. Connection is read as a comma list, and reading stops
// at the first empty or non-token item. A match seen before that point still counts.
TEST(HandshakeTest, ChecksInOrder) {
  struct Case {
    std::string name;
    http::Request request;
    int status;  // 0: passes
    std::string message;
  };
  const std::vector<Case> cases = {
      {"good", MakeRequest(GoodHeaders()), 0, ""},
      {"header names in any case",
       MakeRequest({{"host", "example.com:8080"},
                    {"UPGRADE", "WebSocket"},
                    {"connection", "upgrade"},
                    {"SEC-WEBSOCKET-KEY", std::string(kKey)},
                    {"sec-websocket-version", "13"}}),
       0, ""},
      {"plain GET", MakeRequest({{"Host", "example.com:8080"}}), 400, kNoUpgradeToken},
      {"Connection after keep-alive", MakeRequest(With("Connection", "keep-alive, Upgrade")), 0,
       ""},
      {"Connection with blanks and tabs", MakeRequest(With("Connection", " \tUpgrade\t ,x")), 0,
       ""},
      {"Connection keep-alive only", MakeRequest(With("Connection", "keep-alive")), 400,
       kNoUpgradeToken},
      {"reading stops at a non-token", MakeRequest(With("Connection", "keep alive, upgrade")), 400,
       kNoUpgradeToken},
      {"reading stops at an empty item", MakeRequest(With("Connection", ", upgrade")), 400,
       kNoUpgradeToken},
      {"token with parameter", MakeRequest(With("Connection", "upgrade;q=1")), 400,
       kNoUpgradeToken},
      {"reading stops before upgrade", MakeRequest(With("Connection", "x=y, Upgrade")), 400,
       kNoUpgradeToken},
      {"upgrade with a value", MakeRequest(With("Connection", "Upgrade=1")), 400, kNoUpgradeToken},
      {"non-token after upgrade", MakeRequest(With("Connection", "Upgrade, x=y")), 0, ""},
      {"token in a second header line",
       [] {
         Headers h = With("Connection", "keep-alive");
         h.emplace_back("Connection", "Upgrade");
         return MakeRequest(h);
       }(),
       0, ""},
      {"no Upgrade", MakeRequest(With("Upgrade", std::nullopt)), 400, kNoWebsocketToken},
      {"Upgrade of another protocol", MakeRequest(With("Upgrade", "h2c")), 400, kNoWebsocketToken},
      {"POST", MakeRequest(GoodHeaders(), "POST"), 405, kNotGet},
      {"lower-case get", MakeRequest(GoodHeaders(), "get"), 405, kNotGet},
      {"POST without upgrade headers", MakeRequest({{"Host", "example.com:8080"}}, "POST"), 400,
       kNoUpgradeToken},
      {"version 8", MakeRequest(With("Sec-WebSocket-Version", "8")), 400, kBadVersion},
      {"version 8 then 13", MakeRequest(With("Sec-WebSocket-Version", "8, 13")), 0, ""},
      {"no version", MakeRequest(With("Sec-WebSocket-Version", std::nullopt)), 400, kBadVersion},
      {"foreign origin", MakeRequest(With("Origin", "http://evil.example")), 403, kBadOrigin},
      {"foreign origin and POST", MakeRequest(With("Origin", "http://evil.example"), "POST"), 405,
       kNotGet},
      {"no key", MakeRequest(With("Sec-WebSocket-Key", std::nullopt)), 400, kBadKey},
      {"empty key", MakeRequest(With("Sec-WebSocket-Key", "")), 400, kBadKey},
      {"key not base64", MakeRequest(With("Sec-WebSocket-Key", "!!!!!!!!!!!!!!!!!!!!!!==")), 400,
       kBadKey},
      {"key of 15 bytes", MakeRequest(With("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA")), 400,
       kBadKey},
      {"key of 17 bytes", MakeRequest(With("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA=")), 400,
       kBadKey},
      {"key without padding", MakeRequest(With("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA")), 400,
       kBadKey},
      {"bad origin before bad key",
       [] {
         Headers h = With("Sec-WebSocket-Key", "x");
         h.emplace_back("Origin", "http://evil.example");
         return MakeRequest(h);
       }(),
       403, kBadOrigin},
      {"only the first key counts",
       [] {
         // The first Sec-WebSocket-Key line is empty, so the valid second line is ignored and the
         // key check fails.
         Headers h = With("Sec-WebSocket-Key", "");
         h.emplace_back("Sec-WebSocket-Key", std::string(kKey));
         return MakeRequest(h);
       }(),
       400, kBadKey},
  };
  for (const Case& c : cases) {
    // The allowed-origin list is empty, so the only origins that pass are those matching Host and
    // requests with no Origin header.
    auto failure = CheckHandshake(c.request, {});
    if (c.status == 0) {
      // gtest builds the streamed message only when the expectation fails, so failure holds a
      // value whenever it is dereferenced here.
      EXPECT_FALSE(failure) << c.name << ": " << failure->message;
      continue;
    }
    // ASSERT stops the test here, so the two dereferences below never see an empty result.
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->status, c.status) << c.name;
    EXPECT_EQ(failure->message, c.message) << c.name;
  }
}

// No Origin header passes. An origin whose host and port equal Host passes, compared
// case-insensitively and ignoring user info and path. Otherwise the whole origin must equal an
// allowed entry, ignoring case, so a trailing slash fails. Only the first Origin line is used.
TEST(HandshakeTest, OriginRule) {
  const std::vector<std::string> allowed = {"https://Trusted.example"};
  struct Case {
    std::vector<std::string> origins;  // Origin header lines, in order
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"http://example.com:8080"}, true},
      {{"HTTPS://EXAMPLE.COM:8080"}, true},
      {{"http://example.com:8080/some/path?q=1#top"}, true},
      {{"http://user:pw@example.com:8080"}, true},
      {{"http://example.com"}, false},
      {{"http://example.com:8081"}, false},
      {{"http://evil.example"}, false},
      {{"https://trusted.example"}, true},
      {{"https://trusted.example/"}, false},
      {{"null"}, false},
      {{"http://example.com:80a"}, false},
      {{"http://exa mple.com:8080"}, false},
      {{"http://evil.example", "http://example.com:8080"}, false},
      {{"http://example.com:8080", "http://evil.example"}, true},
  };
  for (const Case& c : cases) {
    Headers headers = GoodHeaders();
    for (const auto& origin : c.origins) headers.emplace_back("Origin", origin);
    EXPECT_EQ(OriginAllowed(MakeRequest(headers), allowed), c.want)
        << testing::PrintToString(c.origins);
  }
  // With an empty allowed list, an origin that differs from Host is refused.
  EXPECT_FALSE(OriginAllowed(MakeRequest(With("Origin", "https://trusted.example")), {}))
      << "no origin is allowed by default";
}

// nullopt means the URL could not be parsed. An empty string means it parsed but has no authority,
// as with "mailto:", "null" or a relative path. Otherwise the result is host and port with user
// info removed and percent escapes decoded.
TEST(HandshakeTest, UrlHost) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"http://example.com", "example.com"},
      {"http://Example.com:8080/path", "Example.com:8080"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://user@host", "host"},
      {"http://host:", "host:"},
      {"http://caf%C3%A9.example", "caf\xC3\xA9.example"},
      {"mailto:someone", ""},
      {"null", ""},
      {"/relative/path", ""},
      {"", ""},
      {"//host.example/x", "host.example"},
      {":no-scheme", std::nullopt},
      {"http://host:8x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://ho st", std::nullopt},
      {"http://%41host", std::nullopt},
      {"http://host/%zz", std::nullopt},
      {"http://host\x7F", std::nullopt},
      {"a:b/c", ""},
      {"1a:b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlHost(c.url), c.want) << c.url;
}

TEST(HandshakeTest, AcceptValueAndKeyCheck) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(SwitchingProtocolsResponse(kKey),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The last character before "==" carries 4 bits beyond the 16 decoded bytes. These bits are not
  // checked, so "B" passes where "A" would be canonical. Three padding characters and the URL-safe
  // "-_" alphabet are rejected.
  EXPECT_TRUE(IsValidClientKey("AAAAAAAAAAAAAAAAAAAAAB==")) << "unused low bits are not checked";
  EXPECT_TRUE(IsValidClientKey("+/+/+/+/+/+/+/+/+/+/+w=="));
  EXPECT_FALSE(IsValidClientKey("AAAAAAAAAAAAAAAAAAAAA==="));
  EXPECT_FALSE(IsValidClientKey("AAAAAAAAAAAAAAAAAAAA-_=="));
}

// Records what the endpoint answers and hands over a prepared connection.
class FakeWriter : public http::ResponseWriter {
 public:
  // Setting a header drops any earlier line with exactly the same name, so the final list keeps
  // the order of each name's last set.
  void SetHeader(std::string name, std::string value) override {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    headers.emplace_back(std::move(name), std::move(value));
  }
  void WriteHeader(int code) override { status = code; }
  void Write(std::string_view bytes) override { body += bytes; }
  // The stored result is moved out, so only the first Hijack returns the prepared socket.
  platform::Result<http::Hijacked> Hijack() override {
    ++hijacks;
    return std::move(hijackResult);
  }

  Headers headers;
  std::optional<int> status;
  std::string body;
  int hijacks = 0;
  platform::Result<http::Hijacked> hijackResult;
};

class UpgradeTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free loopback port, which Connect reads back from the acceptor.
  UpgradeTest() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}

  // Connects a test client and gives the server's end of the connection.
  std::unique_ptr<asio::ip::tcp::socket> Connect() {
    // The client is created first, and the blocking accept then returns the server end that the
    // FakeWriter will hand over.
    peer_ = std::make_unique<velmora::testing::TcpClient>(acceptor_.local_endpoint().port());
    auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
    acceptor_.accept(*socket);
    return socket;
  }

  platform::Result<std::unique_ptr<Conn>> RunUpgrade(FakeWriter& w, const http::Request& r) {
    // restart is needed because run_for leaves the context stopped after an earlier run. The
    // 5-second bound keeps a stalled coroutine from hanging the test, and the readiness check
    // reports it before get is called.
    auto future = asio::co_spawn(io_, Upgrade(upgrader_, w, r), asio::use_future);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return future.get();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<velmora::testing::TcpClient> peer_;
  Upgrader upgrader_;
};

// Each refusal is answered through the writer with the status text as a plain-text body and is
// never hijacked. The error returned to the caller carries the same message as CheckHandshake.
TEST_F(UpgradeTest, RefusalsAreAnsweredThroughTheResponse) {
  struct Case {
    http::Request request;
    int status;
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {MakeRequest({{"Host", "example.com:8080"}}), 400, "Bad Request\n", kNoUpgradeToken},
      {MakeRequest(GoodHeaders(), "POST"), 405, "Method Not Allowed\n", kNotGet},
      {MakeRequest(With("Origin", "http://evil.example")), 403, "Forbidden\n", kBadOrigin},
      {MakeRequest(With("Sec-WebSocket-Key", "short")), 400, "Bad Request\n", kBadKey},
  };
  for (const Case& c : cases) {
    FakeWriter w;
    auto result = RunUpgrade(w, c.request);
    EXPECT_EQ(result.error.Message(), c.error);
    EXPECT_FALSE(result.value);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Sec-Websocket-Version is set before the content headers, so it comes first in the recorded
    // list.
    EXPECT_EQ(w.headers, (Headers{{"Sec-Websocket-Version", "13"},
                                  {"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(w.hijacks, 0);
  }
}

// When takeover fails, the handler answers 500 through the writer, and its error is the writer's
// own hijack error text.
TEST_F(UpgradeTest, FailedTakeoverAnswers500WithTheServersText) {
  FakeWriter w;
  w.hijackResult.error = platform::Error("http: connection has been hijacked");
  auto result = RunUpgrade(w, MakeRequest(GoodHeaders()));
  EXPECT_EQ(result.error.Message(), "http: connection has been hijacked");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_EQ(w.headers.size(), 3u);
}

// A byte already buffered after takeover means the client spoke before the 101. The handler must
// not reply through the writer, must send nothing on the socket and must close it.
TEST_F(UpgradeTest, EarlyClientDataClosesWithoutAnswer) {
  FakeWriter w;
  w.hijackResult.value.socket = Connect();
  w.hijackResult.value.buffered = "\x81";
  auto result = RunUpgrade(w, MakeRequest(GoodHeaders()));
  EXPECT_EQ(result.error.Message(), "websocket: client sent data before handshake is complete");
  EXPECT_FALSE(w.status) << "nothing may be answered through the response";
  EXPECT_EQ(peer_->ReadAll(std::chrono::seconds(5)), "");
  EXPECT_TRUE(peer_->WaitForClose(std::chrono::seconds(1)));
}

// On success the writer's status stays unset. The 101 goes straight onto the raw socket, and the
// returned Conn writes on that same socket.
TEST_F(UpgradeTest, SuccessWritesExactly101AndHandsOverTheConnection) {
  FakeWriter w;
  w.hijackResult.value.socket = Connect();
  auto result = RunUpgrade(w, MakeRequest(GoodHeaders()));
  ASSERT_FALSE(result.error) << result.error.Message();
  ASSERT_TRUE(result.value);
  EXPECT_FALSE(w.status);
  const std::string want =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_EQ(peer_->ReadExactly(want.size()), want);

  auto written =
      asio::co_spawn(io_, result.value->WriteMessage(TextMessage, "hi"), asio::use_future);
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_FALSE(written.get());
  // Server frames are unmasked: 0x81 is FIN and text, 0x02 is the length, then the two payload
  // bytes.
  EXPECT_EQ(peer_->ReadExactly(4), "\x81\x02hi");
}

TEST_F(UpgradeTest, TheUpgradersCloseObserverHearsTheConnection) {
  struct Recorder final : CloseObserver {
    void Observe(int code, CloseDirection direction) override {
      heard.emplace_back(code, direction);
    }
    std::vector<std::pair<int, CloseDirection>> heard;
  } recorder;
  // The observer is set on the upgrader before Upgrade runs, so the connection it builds reports
  // to it.
  upgrader_.closeObserver = &recorder;
  FakeWriter w;
  w.hijackResult.value.socket = Connect();
  auto result = RunUpgrade(w, MakeRequest(GoodHeaders()));
  ASSERT_TRUE(result.value) << result.error.Message();

  auto written =
      asio::co_spawn(io_, result.value->WriteMessage(CloseMessage, "\x03\xe8"), asio::use_future);
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_FALSE(written.get());
  // Payload bytes 03 E8 are code 1000, reported once with the direction kSent.
  EXPECT_EQ(recorder.heard,
            (std::vector<std::pair<int, CloseDirection>>{{1000, CloseDirection::kSent}}));
}

}  // namespace
