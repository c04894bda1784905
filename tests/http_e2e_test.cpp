// The HTTP front of the real binary: routes, answers, connection handling, limits, the
// command line and listening failures.

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"

namespace {

using namespace velmora::testing;

constexpr std::size_t kMaxHead = (1 << 20) + 4096;
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Reads one answer: its head, then as many body bytes as Content-Length says (none for an
// answer to HEAD).
Answer ReadAnswer(TcpClient& client, bool toHead = false) {
  Answer answer;
  std::string head = client.ReadUntil("\r\n\r\n");
  answer.raw = head;
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) return answer;
  answer.statusLine = head.substr(0, lineEnd);
  std::size_t at = lineEnd + 2;
  while (at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = end + 2;
  }
  if (auto length = answer.Header("Content-Length"); length && !toHead) {
    answer.body = client.ReadExactly(std::stoul(*length));
    answer.raw += answer.body;
  }
  return answer;
}

Answer Exchange(int port, const std::string& request, bool toHead = false) {
  TcpClient client(port);
  client.Send(request);
  return ReadAnswer(client, toHead);
}

void ExpectHealth(const Answer& answer, const std::string& version = "HTTP/1.1") {
  EXPECT_EQ(answer.statusLine, version + " 200 OK") << answer.raw;
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.Header("Content-Length"), "14");
  static const std::regex date(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  EXPECT_TRUE(std::regex_match(answer.Header("Date").value_or(""), date)) << answer.raw;
  EXPECT_EQ(answer.body, "Velmora Online");
}

// The start-up line is logged just before the server listens: wait until it accepts.
bool WaitUntilServing(int port) {
  for (int i = 0; i < 500; ++i) {
    if (TcpClient(port).Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RunningServer();
    ASSERT_TRUE(WaitUntilServing(server_->port));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // Whatever a test sent, the server is still up and nothing failed inside it.
    ExpectHealth(Exchange(Port(), kHealth));
    EXPECT_EQ(server_->process.CountLines("panic"), 0) << server_->process.Stderr();
    EXPECT_EQ(server_->process.CountLines("runtime error"), 0) << server_->process.Stderr();
  }
  static int Port() { return server_->port; }

  static RunningServer* server_;
};

RunningServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, HealthForEveryMethodAndQuery) {
  for (std::string request :
       {kHealth, std::string("GET /health?probe=1 HTTP/1.1\r\nHost: t\r\n\r\n"),
        std::string("POST /health HTTP/1.1\r\nHost: t\r\n\r\n"),
        std::string("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"),
        std::string("PUT /health HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"),
        std::string("DELETE /health HTTP/1.1\r\nHost: t\r\n\r\n"),
        std::string("OPTIONS /health HTTP/1.1\r\nHost: t\r\n\r\n")}) {
    SCOPED_TRACE(request);
    ExpectHealth(Exchange(Port(), request));
  }
}

TEST_F(HttpTest, HeadGetsTheHeadersWithoutBody) {
  TcpClient client(Port());
  client.Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" + kHealth);
  Answer head = ReadAnswer(client, /*toHead=*/true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Length"), "14");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  // Had a body followed, it would stand where the next answer's status line is read.
  ExpectHealth(ReadAnswer(client));
}

TEST_F(HttpTest, OtherPathsAreNotFound) {
  for (std::string path : {"/health/", "/Health", "/healthz", "/", "/ws/", "/WS", "/%68ealth"}) {
    SCOPED_TRACE(path);
    Answer answer = Exchange(Port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.Header("Content-Length"), "19");
    EXPECT_EQ(answer.body, "404 page not found\n");
  }
}

TEST_F(HttpTest, UncleanPathsRedirect) {
  struct Case {
    std::string method, target, location, body;
  };
  for (const Case& c :
       {Case{"GET", "//health", "/health", "<a href=\"/health\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/a/../ws?x=1", "/ws?x=1", "<a href=\"/ws?x=1\">Moved Permanently</a>.\n\n"},
        Case{"POST", "/./health", "/health", ""}}) {
    SCOPED_TRACE(c.target);
    Answer answer = Exchange(Port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(
        answer.Header("Content-Type"),
        c.method == "GET" ? std::optional<std::string>("text/html; charset=utf-8") : std::nullopt);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(HttpTest, AsteriskTarget) {
  TcpClient options(Port());
  options.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody" + kHealth);
  Answer answer = ReadAnswer(options);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  EXPECT_EQ(answer.body, "");
  ExpectHealth(ReadAnswer(options));

  TcpClient get(Port());
  get.Send("GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  answer = ReadAnswer(get);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  EXPECT_TRUE(get.WaitForClose());
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  TcpClient client(Port());
  for (int i = 0; i < 20; ++i) {
    client.Send(kHealth);
    ExpectHealth(ReadAnswer(client));
  }
  // Pipelined: all sent before any answer is read.
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += kHealth;
  client.Send(batch);
  for (int i = 0; i < 20; ++i) ExpectHealth(ReadAnswer(client));
}

TEST_F(HttpTest, IdleConnectionStaysOpen) {
  TcpClient client(Port());
  client.Send(kHealth);
  ExpectHealth(ReadAnswer(client));
  EXPECT_FALSE(client.WaitForClose(1500ms));
  client.Send(kHealth);
  ExpectHealth(ReadAnswer(client));
}

TEST_F(HttpTest, Http10ClosesUnlessAskedToKeepAlive) {
  TcpClient plain(Port());
  plain.Send("GET /health HTTP/1.0\r\n\r\n");
  Answer answer = ReadAnswer(plain);
  ExpectHealth(answer, "HTTP/1.0");
  EXPECT_EQ(answer.Header("Connection"), std::nullopt);
  EXPECT_TRUE(plain.WaitForClose());

  TcpClient kept(Port());
  for (int i = 0; i < 3; ++i) {
    kept.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    answer = ReadAnswer(kept);
    ExpectHealth(answer, "HTTP/1.0");
    EXPECT_EQ(answer.Header("Connection"), "keep-alive");
  }
}

TEST_F(HttpTest, ConnectionCloseIsHonoured) {
  TcpClient client(Port());
  client.Send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  Answer answer = ReadAnswer(client);
  ExpectHealth(answer);
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(HttpTest, RequestBodiesAreReadPast) {
  TcpClient client(Port());
  client.Send(
      "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n" +
      kHealth);
  ExpectHealth(ReadAnswer(client));
  ExpectHealth(ReadAnswer(client));

  // Far larger than any default body limit.
  const std::string big(3 << 20, 'b');
  client.Send("PUT /health HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
              "\r\n\r\n" + big + kHealth);
  ExpectHealth(ReadAnswer(client, false));
  ExpectHealth(ReadAnswer(client));
}

TEST_F(HttpTest, ExpectContinueGetsContinueBeforeTheBody) {
  TcpClient client(Port());
  client.Send(
      "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  ExpectHealth(ReadAnswer(client));
}

// A GET /health head of exactly `size` bytes, padded with one long header.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(HttpTest, HeadLimitIsExact) {
  TcpClient atLimit(Port());
  atLimit.Send(HeadOfSize(kMaxHead) + kHealth);
  ExpectHealth(ReadAnswer(atLimit));
  ExpectHealth(ReadAnswer(atLimit));

  const std::string refusal = "431 Request Header Fields Too Large";
  for (std::size_t size : {kMaxHead + 1, kMaxHead + 100000}) {
    SCOPED_TRACE(size);
    TcpClient over(Port());
    over.Send(HeadOfSize(size));
    Answer answer = ReadAnswer(over);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + refusal);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_EQ(answer.body, refusal);
    EXPECT_TRUE(over.WaitForClose());
  }

  // The head never ends: refused once the limit is passed, not when it ends.
  TcpClient endless(Port());
  endless.Send("GET /health HTTP/1.1\r\nX-Pad: " + std::string(kMaxHead, 'p'));
  EXPECT_EQ(ReadAnswer(endless).statusLine, "HTTP/1.1 " + refusal);
}

TEST_F(HttpTest, UnparseableRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request, status;
  };
  for (const Case& c : {
           Case{"HELLO\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET /health HTTP/1\r\nHost: t\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET /health HTTP/0.9\r\nHost: t\r\n\r\n",
                "400 Bad Request: malformed request line"},
           Case{"GET /health HTTP/1.10\r\nHost: t\r\n\r\n",
                "400 Bad Request: malformed request line"},
           // The request line is checked in full before its version is.
           Case{"GET /a b HTTP/2.0\r\nHost: t\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET /health HTTP/2.0\r\nHost: t\r\n\r\n", "505 HTTP Version Not Supported"},
           Case{"GET /health HTTP/3.0\r\nHost: t\r\n\r\n", "505 HTTP Version Not Supported"},
           Case{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505 HTTP Version Not Supported"},
           Case{"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET /ws% HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"GET http://t/%g1 HTTP/1.1\r\nHost: t\r\n\r\n",
                "400 Bad Request: malformed request line"},
           // A bare LF is refused as soon as it arrives, wherever it stands; the client
           // never closes, so waiting for more would show as no answer.
           Case{"GET /health HTTP/1.1\r\nHost: x\r\n\n", "400 Bad Request: malformed header"},
           Case{"GET /health HTTP/1.1\r\nHost: x\n", "400 Bad Request: malformed header"},
           Case{"GET /health HTTP/1.1\r\nHost: x\nX: y\r\n\r\n",
                "400 Bad Request: malformed header"},
           Case{"GET /health HTTP/1.1\n", "400 Bad Request: malformed request line"},
           Case{"GET /health HTTP/1.1\nHost: x\r\n\r\n", "400 Bad Request: malformed request line"},
           Case{"\n", "400 Bad Request: malformed request line"},
           // Only the framing headers may fail a request by their values.
           Case{"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1, 2\r\n\r\n",
                "400 Bad Request: invalid Content-Length"},
           Case{"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request: malformed header"},
           Case{"GET /health HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
           Case{"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n",
                "400 Bad Request: malformed Host header"},
           Case{"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                "400 Bad Request: too many Host headers"},
           Case{"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
                "400 Bad Request: invalid Content-Length"},
           Case{"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                "400 Bad Request: invalid Transfer-Encoding"},
           Case{"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                "400 Bad Request: malformed chunked encoding"},
       }) {
    SCOPED_TRACE(c.request);
    TcpClient client(Port());
    client.Send(c.request);
    Answer answer = ReadAnswer(client);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_TRUE(answer.Header("Date"));
    EXPECT_EQ(answer.body, c.status);
    EXPECT_TRUE(client.WaitForClose());
  }
}

// HTTP/1.2 to 1.9 are served as the highest minor version we speak, on a connection that
// stays open as for HTTP/1.1.
TEST_F(HttpTest, HigherMinorVersionsAreServedAsHttp11) {
  for (char minor = '2'; minor <= '9'; ++minor) {
    const std::string request = std::string("GET /health HTTP/1.") + minor + "\r\nHost: t\r\n\r\n";
    SCOPED_TRACE(request);
    TcpClient client(Port());
    client.Send(request + request);
    ExpectHealth(ReadAnswer(client));
    Answer second = ReadAnswer(client);
    ExpectHealth(second);
    EXPECT_EQ(second.Header("Connection"), std::nullopt);
    EXPECT_FALSE(client.WaitForClose(100ms));
  }
}

// Header values that are not token lists are no parse error: they reach the handlers as
// sent, and keep-alive and close are honoured where a value names them as tokens.
TEST_F(HttpTest, HeaderValuesAreNotJudged) {
  struct Case {
    std::string version, path, headers;
    std::string status;  // after the version
    bool closes;
  };
  for (const Case& c : {
           Case{"1.1", "/health", "Connection: x=y\r\n", "200 OK", false},
           Case{"1.1", "/health", "Connection: Upgrade=1\r\n", "200 OK", false},
           Case{"1.1", "/health", "Connection: a b, (c)\r\n", "200 OK", false},
           Case{"1.1", "/health", "Connection: ,\r\n", "200 OK", false},
           Case{"1.1", "/health", "Connection: close, x=y\r\n", "200 OK", true},
           Case{"1.1", "/health", "Connection: keep-alive\r\nConnection: x=y, Close\r\n", "200 OK",
                false},
           Case{"1.1", "/health", "Connection: x=y\r\nConnection: CLOSE\r\n", "200 OK", true},
           Case{"1.1", "/health", "Connection: x=y,\r\n close\r\n", "200 OK", false},
           Case{"1.1", "/health", "Proxy-Connection: a=b\r\nKeep-Alive: timeout=x, ,\r\n", "200 OK",
                false},
           Case{"1.1", "/health", "Upgrade: not a list, h2c=1\r\n", "200 OK", false},
           Case{"1.1", "/nowhere", "Connection: x=y, Upgrade\r\nUpgrade: websocket\r\n",
                "404 Not Found", false},
           Case{"1.1", "/nowhere", "Connection: close, x=y\r\n", "404 Not Found", true},
           Case{"1.0", "/health", "Connection: keep-alive, x=y\r\n", "200 OK", false},
           Case{"1.0", "/health", "Connection: x=y, keep-alive\r\n", "200 OK", true},
           Case{"1.0", "/health", "Connection: keep-alive, close\r\n", "200 OK", true},
           Case{"1.0", "/nowhere", "Connection: x=y\r\n", "404 Not Found", true},
       }) {
    const std::string request =
        "GET " + c.path + " HTTP/" + c.version + "\r\nHost: t\r\n" + c.headers + "\r\n";
    SCOPED_TRACE(request);
    TcpClient client(Port());
    client.Send(request);
    Answer answer = ReadAnswer(client);
    EXPECT_EQ(answer.statusLine, "HTTP/" + c.version + " " + c.status);
    EXPECT_EQ(client.WaitForClose(c.closes ? 5s : 200ms), c.closes);
    if (!c.closes) {
      client.Send(request);
      EXPECT_EQ(ReadAnswer(client).statusLine, "HTTP/" + c.version + " " + c.status);
    }
  }
  // The query is left to the handler, whatever it holds.
  ExpectHealth(Exchange(Port(), "GET /health?x=%zz HTTP/1.1\r\nHost: t\r\n\r\n"));
}

// The WebSocket checks read the Connection list themselves: an item that is not a token
// ends the reading, so the Upgrade token counts only before it.
TEST_F(HttpTest, ConnectionListsReachTheWebSocketChecks) {
  const std::string upgrade =
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  const std::string checkOne =
      "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
      "'Connection' header";
  struct Case {
    std::string connection;
    bool upgraded;
  };
  for (const Case& c : {Case{"x=y, Upgrade", false}, Case{"Upgrade=1", false},
                        Case{"Upgrade, x=y", true}, Case{"keep-alive, Upgrade, a b", true}}) {
    SCOPED_TRACE(c.connection);
    const int refusalsBefore = server_->process.CountLines(checkOne);
    TcpClient client(Port());
    client.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: " + c.connection + "\r\n" + upgrade +
                "\r\n");
    Answer answer = ReadAnswer(client);
    if (c.upgraded) {
      EXPECT_EQ(answer.raw,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
      continue;
    }
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.Header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.body, "Bad Request\n");
    // The refusal's log line, once.
    for (int i = 0; i < 100 && server_->process.CountLines(checkOne) == refusalsBefore; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server_->process.CountLines(checkOne), refusalsBefore + 1);
  }
}

TEST_F(HttpTest, PeersThatLeaveEarlyHarmNothing) {
  for (const std::string& partial : std::vector<std::string>{
           "GET /hea", "GET /health HTTP/1.1\r\nHo",
           "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab",
           "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    TcpClient client(Port());
    client.Send(partial);
    client.Close();
  }
  // One that asks and leaves without reading the answer, resetting the connection.
  for (int i = 0; i < 10; ++i) {
    TcpClient client(Port());
    client.Send(kHealth + kHealth + HeadOfSize(kMaxHead + 1));
    linger reset{1, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.Close();
  }
}

TEST_F(HttpTest, ManyOpenConnectionsAreServedTogether) {
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<TcpClient>(Port()));
  // Each holds a half-sent request; none stops the others.
  for (auto& client : clients) client->Send("GET /health HTTP/1.1\r\n");
  for (auto& client : clients) client->Send("Host: t\r\n\r\n");
  for (auto& client : clients) ExpectHealth(ReadAnswer(*client));
}

// Random and broken requests; the server must answer or close each, and go on serving.
TEST_F(HttpTest, SurvivesBadInput) {
  std::mt19937 random(20240305);
  const std::vector<std::string> seeds = {
      kHealth,
      "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /a/../ws?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
  };
  auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string request;
    switch (i % 5) {
      case 0:  // garbage
        request.resize(random() % 200 + 1);
        for (char& c : request) c = byte();
        break;
      case 1:  // a valid request cut short
        request = seeds[random() % seeds.size()];
        request.resize(random() % request.size());
        break;
      case 2:  // a valid request with a few bytes changed
        request = seeds[random() % seeds.size()];
        for (int n = random() % 4 + 1; n > 0; --n) request[random() % request.size()] = byte();
        break;
      case 3:  // bytes inserted
        request = seeds[random() % seeds.size()];
        request.insert(random() % request.size(), std::string(random() % 50 + 1, byte()));
        break;
      case 4:  // a huge head, now and then
        request = i % 100 == 4 ? HeadOfSize(kMaxHead + 1 + random() % 1000)
                               : seeds[random() % seeds.size()] + seeds[random() % seeds.size()];
        break;
    }
    TcpClient client(Port());
    ASSERT_TRUE(client.Connected()) << "request " << i;
    client.Send(request);
    client.ShutdownWrite();
    // With no more to read, the server answers what it can and closes.
    std::string reply = client.ReadAll(5s);
    if (!reply.empty()) {
      ++answered;
      EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << "request " << i;
    }
    EXPECT_TRUE(client.WaitForClose(1s)) << "request " << i;
  }
  EXPECT_GT(answered, 0);
}

// -demo adds the page at "/" alone; everything else answers as without it.
TEST(DemoPageTest, ServedAtRootOnlyWithTheOption) {
  RunningServer server({"-demo"});
  ASSERT_TRUE(WaitUntilServing(server.port));
  Answer page = Exchange(server.port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 100);
  EXPECT_NE(page.body.find("<title>Velmora live auctions</title>"), std::string::npos);
  // Self-contained: it loads nothing from anywhere.
  for (std::string loader : {" src=", "<link", "@import", "url(", "<iframe"}) {
    EXPECT_EQ(page.body.find(loader), std::string::npos) << loader;
  }
  // Peer text is set as text only.
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.body.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.body.find("document.write"), std::string::npos);

  Answer head = Exchange(server.port, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", /*toHead=*/true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.body.size()));

  Answer post = Exchange(server.port, "POST / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(post.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");

  for (std::string path : {"/index.html", "/demo", "/ws/"}) {
    EXPECT_EQ(Exchange(server.port, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").statusLine,
              "HTTP/1.1 404 Not Found")
        << path;
  }
  EXPECT_EQ(Exchange(server.port, "GET /?lot=1 HTTP/1.1\r\nHost: t\r\n\r\n").body, page.body);
  ExpectHealth(Exchange(server.port, kHealth));
}

// Command line and listening, each on a process of its own.

TEST(CommandLineTest, HelpPrintsUsage) {
  ServerProcess process({"-help=no"}, VELMORA_BIN, "velmora-as-invoked");
  EXPECT_EQ(process.WaitForExit(), 0);
  EXPECT_EQ(process.Stderr(),
            "Usage of velmora-as-invoked:\n"
            "  -addr string\n    \thttp service address (default \":8080\")\n"
            "  -api\n    \tserve the read-only auction API under /api/\n"
            "  -auction-retention duration\n    \thow long an ended auction is kept after its "
            "end; 0 keeps it until its slot is needed\n"
            "  -demo\n    \tserve a live demo bidding page at /\n"
            "  -max-auctions int\n    \tmaximum number of auctions kept in memory (default "
            "1000000)\n"
            "  -max-head-memory int\n    \tbytes all unfinished request heads may hold "
            "together (default 268435456)\n"
            "  -metrics-addr string\n    \taddress for the Prometheus metrics listener (off when "
            "empty)\n"
            "  -origins string\n    \tallowed WebSocket origins, comma-separated\n"
            "  -redis string\n    \tRedis address (default \"localhost:6379\")\n"
            "  -redis-file string\n    \tfile whose first line is the Redis address (overrides "
            "-redis)\n"
            "  -redis-tls-ca string\n    \tfile of CA certificates for a rediss:// server (the "
            "system's when empty)\n"
            "  -redis-tls-cert string\n    \tfile of a client certificate for a rediss:// server "
            "that asks for one\n"
            "  -redis-tls-key string\n    \tfile of the client certificate's private key\n"
            "  -store string\n    \twhere auction state is kept: memory or redis (default "
            "\"memory\")\n"
            "  -version\n    \tprint the version and exit\n");
}

TEST(CommandLineTest, BadOptionsEndWithStatus2) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-port", "1"},
                                             {"--port"},
                                             {"-addr"},
                                             {"---x"},
                                             {"-max-auctions", "0"},
                                             {"-auction-retention", "1d"},
                                             {"-auction-retention", "-1h"}}) {
    SCOPED_TRACE(args[0]);
    ServerProcess process(args);
    EXPECT_EQ(process.WaitForExit(), 2);
    std::string err = process.Stderr();
    EXPECT_NE(err.find("\nUsage of "), std::string::npos) << err;
    EXPECT_EQ(process.CountLines("Starting Velmora"), 0);
  }
  ServerProcess process({"--port"});
  EXPECT_EQ(process.WaitForExit(), 2);
  EXPECT_EQ(process.Stderr().rfind("flag provided but not defined: -port\nUsage of ", 0), 0u);
}

TEST(CommandLineTest, AddressFormsListenOnEveryAddress) {
  for (int form = 0; form < 4; ++form) {
    int port = FreePort();
    std::string address = ":" + std::to_string(port);
    std::vector<std::vector<std::string>> forms{
        {"-addr", address}, {"-addr=" + address}, {"--addr", address}, {"--addr=" + address}};
    SCOPED_TRACE(forms[form][0]);
    ServerProcess process(forms[form]);
    ASSERT_TRUE(process.WaitForLine("Starting Velmora on " + address)) << process.Stderr();
    ASSERT_TRUE(WaitUntilServing(port));
    ExpectHealth(Exchange(port, kHealth));
  }
}

TEST(CommandLineTest, LastAddressWinsAndRedisChangesNothing) {
  int first = FreePort(), second = FreePort();
  ServerProcess process({"-addr", "127.0.0.1:" + std::to_string(first), "-redis", "no such thing",
                         "-addr", "127.0.0.1:" + std::to_string(second)});
  ASSERT_TRUE(process.WaitForLine("Starting Velmora on 127.0.0.1:" + std::to_string(second)));
  ASSERT_TRUE(WaitUntilServing(second));
  ExpectHealth(Exchange(second, kHealth));
  EXPECT_FALSE(TcpClient(first).Connected());
}

TEST(CommandLineTest, WordsAfterTheOptionsAreIgnored) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"extra", "-addr", ":9000"}, {"--", "-addr", ":9000"}}) {
    ServerProcess process(args);
    // Port 8080 may be taken on this machine; the start-up line names it either way.
    EXPECT_TRUE(process.WaitForLine("Starting Velmora on :8080")) << process.Stderr();
  }
}

TEST(ListenFailureTest, EndsWithStatus1AfterTheStartUpLine) {
  int port = FreePort();
  std::string taken = "127.0.0.1:" + std::to_string(port);
  ServerProcess holder({"-addr", taken});
  ASSERT_TRUE(holder.WaitForLine("Starting Velmora on"));
  ASSERT_TRUE(WaitUntilServing(port));
  ExpectHealth(Exchange(port, kHealth));

  struct Case {
    std::vector<std::string> args;
    std::string shown, error;
  };
  for (const Case& c : {
           Case{{"-addr", taken}, taken, "listen tcp " + taken + ": bind: address already in use"},
           Case{{"-addr", "8080"}, "8080", "listen tcp: address 8080: missing port in address"},
           Case{{"-addr", "-redis"},
                "-redis",
                "listen tcp: address -redis: missing port in address"},
           Case{{"-addr", ":99999"}, ":99999", "listen tcp: address 99999: invalid port"},
       }) {
    SCOPED_TRACE(c.shown);
    ServerProcess process(c.args);
    EXPECT_EQ(process.WaitForExit(), 1);
    std::vector<std::string> messages = process.Messages();
    ASSERT_EQ(messages.size(), 2u) << process.Stderr();
    EXPECT_EQ(messages[0], "Starting Velmora on " + c.shown);
    EXPECT_EQ(messages[1], "ListenAndServe: " + c.error);
  }
}

TEST(ListenFailureTest, EmptyAddressIsPort80) {
  ServerProcess process({"-addr="});
  ASSERT_TRUE(process.WaitForLine("Starting Velmora on "));
  if (auto status = process.WaitForExit(1s)) {
    // Port 80 taken or not ours to use.
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(process.Messages().back().rfind("ListenAndServe: listen tcp :80: bind: ", 0), 0u);
  } else {
    ASSERT_TRUE(WaitUntilServing(80));
    ExpectHealth(Exchange(80, kHealth));
  }
  EXPECT_EQ(process.Messages().front(), "Starting Velmora on ");
}

TEST(AcceptFailureTest, RunningOutOfDescriptorsIsRetried) {
  int port = FreePort();
  // A small descriptor limit that start-up cannot raise.
  ServerProcess process(
      {"--nofile=24:24", VELMORA_BIN, "-addr", "127.0.0.1:" + std::to_string(port)},
      "/usr/bin/prlimit");
  ASSERT_TRUE(process.WaitForLine("Starting Velmora on"));
  ASSERT_TRUE(WaitUntilServing(port));
  // The sanitizers' type check opens a pipe the first time it meets a type; let it meet the
  // error types of closed and reset connections while descriptors are still free.
  ExpectHealth(Exchange(port, kHealth));
  {
    TcpClient reset(port);
    reset.Send(kHealth);
    reset.ReadUntil("Velmora Online");
    linger hard{1, 0};
    ::setsockopt(reset.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<TcpClient>(port));
  ASSERT_TRUE(
      process.WaitForLine("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                          ": accept4: too many open files; retrying in 5ms"));
  ASSERT_TRUE(process.WaitForLine("; retrying in 10ms"));
  clients.clear();
  // Every connection still waiting is taken once descriptors are free again.
  ExpectHealth(Exchange(port, kHealth));
  EXPECT_FALSE(process.WaitForExit(100ms));
}

}  // namespace
