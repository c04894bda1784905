#include "internal/hub/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/hub/clean.h"
#include "internal/hub/hub.h"
#include "internal/metrics/metrics.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "tests/support/echo_handler.h"
#include "tests/support/log_capture.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace ws = velmora::testing;
using namespace std::chrono_literals;
using velmora::hub::Client;
using velmora::hub::Hub;
using velmora::hub::Message;
using velmora::hub::MessageHandler;
using velmora::hub::Timings;
using velmora::metrics::ClientEnd;
using ws::WsClient;
using ws::WsFrame;

using velmora::testing::LogCapture;

// Refuses every message whose text starts with "bad", with the rest as the reason.
class FakeHandler : public MessageHandler {
 public:
  asio::awaitable<platform::Error> ProcessBid(std::string payload) override {
    {
      std::lock_guard lock(mutex);
      payloads.push_back(payload);
    }
    if (payload.starts_with("bad")) co_return platform::Error("refused:" + payload.substr(3));
    co_return platform::Error();
  }

  std::mutex mutex;
  std::vector<std::string> payloads;
};

// Decisions that overlap: "bad N" is refused after (40 - N) ms, so that later messages
// finish first; it counts how many are decided at once.
class OverlappingHandler : public MessageHandler {
 public:
  asio::awaitable<platform::Error> ProcessBid(std::string payload) override {
    started.push_back(payload);
    maxAtOnce = std::max(maxAtOnce.load(), ++atOnce);
    const int n = std::stoi(payload.substr(4));
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(40 - n));
    co_await wait.async_wait(asio::use_awaitable);
    --atOnce;
    co_return platform::Error("refused " + std::to_string(n));
  }
  bool DecisionsOverlap() const override { return true; }

  std::vector<std::string> started;  // on the io thread only
  int atOnce = 0;
  std::atomic<int> maxAtOnce = 0;
};

constexpr Timings kRelaxed{2s, 10s, 10s};

// The endpoint served in this process: the HTTP server with "/ws" and the hub's loop on an
// io_context of their own thread.
class ClientTest : public ::testing::Test {
 protected:
  // Without a handler, every message is broadcast to every client.
  void StartServer(std::shared_ptr<MessageHandler> handler = nullptr, Timings timings = kRelaxed) {
    hub_ = velmora::hub::NewHub(metrics_);
    if (!handler) handler = std::make_shared<ws::EchoHandler>(hub_);
    router_.Handle("/ws",
                   [this, handler, timings](http::ResponseWriter& w, const http::Request& r) {
                     return velmora::hub::ServeWs(upgrader_, hub_, w, r, handler, timings);
                   });
    port_ = ws::FreePort();
    asio::co_spawn(io_, hub_->Run(), asio::detached);
    asio::co_spawn(io_, http::ListenAndServe("127.0.0.1:" + std::to_string(port_), router_, heads_),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 200; ++i) {
      if (ws::TcpClient(port_).Connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not start listening";
  }

  // Runs `f` on the io thread and gives its result.
  template <class F>
  auto OnIo(F f) {
    auto future = asio::co_spawn(
        io_, [f = std::move(f)]() -> asio::awaitable<decltype(f())> { co_return f(); },
        asio::use_future);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  // The drops counted so far, by cause (slow reader, pong timeout, read error, write error),
  // read on the server's thread.
  std::array<std::uint64_t, velmora::metrics::kDropCauses> Drops() {
    return OnIo([this] {
      std::array<std::uint64_t, velmora::metrics::kDropCauses> drops{};
      for (std::size_t i = 0; i < drops.size(); ++i) {
        drops[i] = metrics_.clientsDropped[i].Value();
      }
      return drops;
    });
  }
  // The drops since `before`: `count` under `cause`, and none under any other.
  void ExpectDropped(const std::array<std::uint64_t, velmora::metrics::kDropCauses>& before,
                     std::optional<velmora::metrics::ClientEnd> cause, const std::string& what,
                     std::uint64_t count = 1) {
    auto after = Drops();
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool counted = cause && static_cast<std::size_t>(*cause) == i + 1;
      EXPECT_EQ(after[i] - before[i], counted ? count : 0u) << what << ": cause " << i;
    }
  }

  ~ClientTest() override {
    if (!thread_.joinable()) return;
    // Let every connection end, so that no task is left waiting when the loop stops.
    clients_.clear();
    for (int i = 0; i < 200 && OnIo([this] { return hub_->Clients.size(); }) > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    work_.reset();
    io_.stop();
    thread_.join();
    // A client that has left the hub may still have its writer's last turn queued; that
    // turn ends the writer, which holds the client until then.
    io_.restart();
    io_.poll();
    // The hub's loop waits for ever and owns its own resumption: wake it onto the stopped
    // io_context, which destroys it unrun. Clients and the hub refer to each other.
    hub_->Register.Signal().Notify();
    hub_->Clients.clear();
    router_ = http::Router();
  }

  // Puts a message on the hub's Broadcast from the io thread.
  void Broadcast(std::string text) {
    auto message = std::make_shared<const std::string>(std::move(text));
    auto future = asio::co_spawn(
        io_, [this, message]() -> asio::awaitable<void> { co_await hub_->Broadcast.Send(message); },
        asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  }

  // A client that has completed the upgrade and been registered.
  WsClient& Connect() {
    clients_.push_back(std::make_unique<WsClient>(port_));
    WsClient& client = *clients_.back();
    EXPECT_TRUE(client.Upgrade()) << client.Response();
    EXPECT_TRUE(log_.WaitForPrefix("Client registered. ", ++registered_));
    return client;
  }

  // The server-side record of the client registered last.
  std::shared_ptr<Client> NewestClient(std::size_t known) {
    return OnIo([this, known] {
      std::shared_ptr<Client> found;
      std::size_t seen = 0;
      for (auto& [client, _] : hub_->Clients) {
        if (++seen > known) found = client;
      }
      return found;
    });
  }

  // The log lines this Part writes, in order.
  std::vector<std::string> HubLines() {
    std::vector<std::string> out;
    for (auto& line : log_.Lines()) {
      if (line.starts_with("Client ") || line.starts_with("error: ") ||
          line.starts_with("Bid processing error: ") || line.starts_with("websocket: ")) {
        out.push_back(line);
      }
    }
    return out;
  }

  LogCapture log_;
  // Before the io_context, whose tasks refer to them until it is gone.
  velmora::metrics::ServiceMetrics metrics_;
  http::HeadBudget heads_{http::kDefaultMaxHeadMemory};
  platform::websocket::Upgrader upgrader_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  http::Router router_;
  std::shared_ptr<Hub> hub_;
  std::thread thread_;
  int port_ = 0;
  int registered_ = 0;
  std::vector<std::unique_ptr<WsClient>> clients_;
};

TEST(CleanMessageTest, LineFeedsBecomeSpacesThenWhiteSpaceIsTrimmed) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" a\nb\r\n", "a b"},
      {"\n\nx\n\n", "x"},
      {"a\tb\r\nc", "a\tb\r c"},
      {"\t\v\f\r a \t\v\f\r", "a"},
      {"", ""},
      {" \n\t", ""},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A"
       "bid"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "bid"},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80y\xE3\x80\x80", "y"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"\xE2\x80\x8B"
       "zero width is no space",
       "\xE2\x80\x8B"
       "zero width is no space"},
      {"\xA0x\x85", "\xA0x\x85"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xC0\xA0x", "\xC0\xA0x"},
      {"\x1Cx\x1F", "\x1Cx\x1F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmora::hub::CleanMessage(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST_F(ClientTest, HandshakeRefusalsOverHttp) {
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine, body, logLine;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " +
      std::string(ws::kWsTestKey) + "\r\n";
  const std::vector<Case> cases = {
      {"plain GET", "GET /ws HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request",
       "Bad Request\n",
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
       "'Connection' header"},
      {"POST", "POST /ws HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n",
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"version 8", "GET /ws HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad Request\n",
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"foreign origin",
       "GET /ws HTTP/1.1\r\n" + host + upgrade +
           "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden\n", "websocket: request origin not allowed"},
  };
  for (const Case& c : cases) {
    ws::TcpClient client(port_);
    client.Send(c.request);
    std::string response = client.ReadHttpResponse();
    EXPECT_TRUE(response.starts_with(c.statusLine + "\r\n")) << c.name << ":\n" << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << c.name << ":\n" << response;
    for (std::string header :
         {"Sec-Websocket-Version: 13", "Content-Type: text/plain; charset=utf-8",
          "X-Content-Type-Options: nosniff"}) {
      EXPECT_NE(response.find("\r\n" + header + "\r\n"), std::string::npos)
          << c.name << " lacks " << header << ":\n"
          << response;
    }
    EXPECT_TRUE(log_.WaitFor(c.logLine)) << c.name;
  }
  EXPECT_EQ(HubLines().size(), cases.size()) << "one line per refusal, none from the hub";
}

TEST_F(ClientTest, AllowedOriginAndOwnHostAreAccepted) {
  upgrader_.allowedOrigins = {"http://trusted.example"};
  StartServer();
  const std::vector<std::string> origins = {"HTTP://TRUSTED.EXAMPLE",
                                            "http://127.0.0.1:" + std::to_string(port_)};
  for (const std::string& origin : origins) {
    WsClient client(port_);
    EXPECT_TRUE(client.Upgrade("/ws", {{"Origin", origin}})) << origin << ": " << client.Response();
  }
  OnIo([this] {
    upgrader_.allowedOrigins.clear();
    return true;
  });
  WsClient refused(port_);
  EXPECT_FALSE(refused.Upgrade("/ws", {{"Origin", "http://trusted.example"}}));
  EXPECT_TRUE(refused.Response().starts_with("HTTP/1.1 403 ")) << refused.Response();
}

TEST_F(ClientTest, EarlyDataClosesTheConnectionWithoutAnswer) {
  StartServer();
  ws::TcpClient client(port_);
  client.Send(ws::WsUpgradeRequest(port_) + ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsText, "hi")));
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(log_.WaitFor("websocket: client sent data before handshake is complete"));
  EXPECT_EQ(HubLines().size(), 1u);
}

TEST_F(ClientTest, UpgradeAnswersExactly101AndRegisters) {
  StartServer();
  ws::TcpClient client(port_);
  client.Send(ws::WsUpgradeRequest(
      port_, "/ws",
      {{"Sec-WebSocket-Extensions", "permessage-deflate"}, {"Sec-WebSocket-Protocol", "chat"}}));
  const std::string want =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: " +
      std::string(ws::kWsTestAccept) + "\r\n\r\n";
  EXPECT_EQ(client.ReadExactly(want.size()), want);
  EXPECT_TRUE(log_.WaitFor("Client registered. Total clients: 1"));
  EXPECT_EQ(client.ReadAll(100ms), "") << "nothing else is written";
}

// How a connection ends when the client does something, and what reaches it and the log.
TEST_F(ClientTest, ConnectionEndings) {
  StartServer();
  struct Case {
    std::string name;
    std::function<void(WsClient&)> act;
    std::optional<std::string> closePayload;  // nothing: at most an empty close frame
    std::optional<std::string> errorLine;
    std::optional<ClientEnd> dropped = std::nullopt;  // none: the client left
  };
  const std::vector<Case> cases = {
      {"close 1001", [](WsClient& c) { c.SendClose(1001, "tab closed"); }, ws::WsClosePayload(1001),
       std::nullopt},
      {"close 1000", [](WsClient& c) { c.SendClose(1000); }, ws::WsClosePayload(1000),
       "error: websocket: close 1000 (normal)"},
      {"close without code", [](WsClient& c) { c.SendClose(std::nullopt); }, "",
       "error: websocket: close 1005 (no status)"},
      {"close 4000 with a reason", [](WsClient& c) { c.SendClose(4000, "bye\nnow"); },
       ws::WsClosePayload(4000), "error: websocket: close 4000: bye\\nnow"},
      {"end of stream", [](WsClient& c) { c.Tcp().ShutdownWrite(); }, std::nullopt, std::nullopt},
      {"513 bytes", [](WsClient& c) { c.SendText(std::string(513, 'x')); },
       ws::WsClosePayload(1009), std::nullopt, ClientEnd::kReadError},
      {"unmasked frame",
       [](WsClient& c) {
         ws::WsFrameDraft draft = ws::WsFrameOf(ws::kWsText, "hi");
         draft.mask = false;
         c.SendFrame(draft);
       },
       ws::WsClosePayload(1002, "bad MASK"), std::nullopt, ClientEnd::kReadError},
  };
  int unregistered = 0;
  for (const Case& c : cases) {
    const std::size_t before = HubLines().size();
    const auto dropsBefore = Drops();
    WsClient& client = Connect();
    c.act(client);
    std::optional<WsFrame> frame = client.ReadFrame();
    if (c.closePayload) {
      ASSERT_TRUE(frame) << c.name;
      EXPECT_EQ(frame->opcode, ws::kWsClose) << c.name;
      EXPECT_EQ(frame->payload, *c.closePayload) << c.name;
      frame = client.ReadFrame(200ms);
      EXPECT_FALSE(frame) << c.name << ": nothing after the answer";
    } else if (frame) {
      EXPECT_EQ(frame->opcode, ws::kWsClose) << c.name;
      EXPECT_EQ(frame->payload, "") << c.name;
    }
    EXPECT_TRUE(client.WaitForClose()) << c.name;
    ASSERT_TRUE(log_.WaitForPrefix("Client unregistered. ", ++unregistered)) << c.name;
    std::vector<std::string> lines = HubLines();
    std::vector<std::string> added(lines.begin() + before + 1, lines.end());
    std::vector<std::string> want;
    if (c.errorLine) want.push_back(*c.errorLine);
    want.push_back("Client unregistered. Total clients: 0");
    EXPECT_EQ(added, want) << c.name;
    ExpectDropped(dropsBefore, c.dropped, c.name);
  }
}

TEST_F(ClientTest, WithoutHandlerEveryClientGetsTheCleanedMessage) {
  StartServer();
  WsClient& a = Connect();
  WsClient& b = Connect();
  WsClient& c = Connect();
  a.SendText(" a\nb\r\n");
  b.SendBinary(std::string(512, 'z'));
  for (WsClient* client : {&a, &b, &c}) {
    std::optional<WsFrame> first = client->ReadNonPing();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, ws::kWsText);
    EXPECT_TRUE(first->fin);
    EXPECT_EQ(first->payload, "a b");
    std::optional<WsFrame> second = client->ReadNonPing();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->opcode, ws::kWsText) << "binary in, text out";
    EXPECT_EQ(second->payload, std::string(512, 'z'));
  }
}

TEST_F(ClientTest, RefusedMessageIsAnsweredToItsSenderOnly) {
  auto handler = std::make_shared<FakeHandler>();
  StartServer(handler);
  WsClient& sender = Connect();
  WsClient& other = Connect();
  sender.SendText(" ok\n");
  sender.SendBinary("bad price\nis low ");
  std::optional<WsFrame> reply = sender.ReadNonPing();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, ws::kWsText);
  EXPECT_EQ(reply->payload, "error: refused: price is low") << "the reply keeps the text as is";
  EXPECT_TRUE(log_.WaitFor("Bid processing error: refused: price is low"));
  EXPECT_FALSE(other.ReadNonPing(200ms)) << "other clients receive nothing";
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(handler->payloads, (std::vector<std::string>{"ok", "bad price is low"}));
}

// More messages than may be in flight at once, each decided faster than the one before:
// the answers still come in the order of the messages, and the reader waits for room.
TEST_F(ClientTest, OverlappingDecisionsAreAnsweredInTheOrderOfTheMessages) {
  auto handler = std::make_shared<OverlappingHandler>();
  StartServer(handler);
  WsClient& client = Connect();
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) client.SendText("bad " + std::to_string(i));
  for (int i = 0; i < kMessages; ++i) {
    std::optional<WsFrame> reply = client.ReadNonPing();
    ASSERT_TRUE(reply) << "answer " << i;
    EXPECT_EQ(reply->payload, "error: refused " + std::to_string(i));
  }
  EXPECT_GT(handler->maxAtOnce.load(), 1) << "the decisions overlapped";
  EXPECT_LE(handler->maxAtOnce.load(), static_cast<int>(velmora::hub::maxMessagesInFlight));
  auto started = OnIo([&] { return handler->started; });
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(started[i], "bad " + std::to_string(i));
  EXPECT_FALSE(client.ReadNonPing(100ms)) << "one answer each";
}

// Whatever a client sent last, once it has its answer its reader is back in the wait that
// holds no coroutine, and holds no read buffer.
TEST_F(ClientTest, ReaderRestsWithoutBufferAfterEachExchange) {
  StartServer(std::make_shared<FakeHandler>());
  WsClient& client = Connect();
  std::shared_ptr<Client> server = NewestClient(0);
  ASSERT_TRUE(server);
  const std::string bid = ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsText, "bad split"));
  ws::WsFrameDraft opening = ws::WsFrameOf(ws::kWsText, "bad frag");
  opening.fin = false;
  struct Step {
    std::string name;
    std::vector<std::string> reads;  // each arrives on its own
    int opcode;                      // of the answer
    std::string answer;
  };
  const std::vector<Step> steps{
      {"ping", {ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsPing, "p"))}, ws::kWsPong, "p"},
      {"refused bid",
       {ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsText, "bad one"))},
       ws::kWsText,
       "error: refused: one"},
      {"message split over reads",
       {bid.substr(0, 5), bid.substr(5)},
       ws::kWsText,
       "error: refused: split"},
      {"message in fragments with a ping between",
       {ws::EncodeWsFrame(opening) + ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsPing, "f")),
        ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsContinuation, "ments"))},
       ws::kWsText,
       "error: refused: fragments"},
      {"ping after them all",
       {ws::EncodeWsFrame(ws::WsFrameOf(ws::kWsPing, "again"))},
       ws::kWsPong,
       "again"},
  };
  auto atRest = [&] {
    for (int i = 0; i < 200; ++i) {
      if (OnIo([server] {
            return server->Conn->AwaitingMessage() && !server->Conn->HoldsReadBuffer();
          })) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (const Step& step : steps) {
    for (std::size_t i = 0; i < step.reads.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);  // so that each arrives on its own
      client.SendRaw(step.reads[i]);
    }
    std::optional<WsFrame> answer = client.ReadFrame();
    // The fragments' ping is answered before the message.
    if (answer && step.name == "message in fragments with a ping between") {
      EXPECT_EQ(answer->opcode, ws::kWsPong) << step.name;
      answer = client.ReadFrame();
    }
    ASSERT_TRUE(answer) << step.name;
    EXPECT_EQ(answer->opcode, step.opcode) << step.name;
    EXPECT_EQ(answer->payload, step.answer) << step.name;
    EXPECT_TRUE(atRest()) << step.name;
  }
}

TEST_F(ClientTest, HandlerErrorTextIsEscapedInTheLog) {
  auto handler = std::make_shared<FakeHandler>();
  StartServer(handler);
  WsClient& client = Connect();
  client.SendText("bad\x1b[31m");
  std::optional<WsFrame> reply = client.ReadNonPing();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "error: refused:\x1b[31m");
  EXPECT_TRUE(log_.WaitFor("Bid processing error: refused:\\x1b[31m"));
}

TEST_F(ClientTest, PingsKeepAnAnsweringClientAndCutOffASilentOne) {
  // Shortened: ping every 100ms, cut off 400ms after the last pong.
  const Timings timings{200ms, 400ms, 100ms};
  StartServer(nullptr, timings);
  const auto dropsBefore = Drops();

  WsClient& answering = Connect();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    answering.ReadNonPing(50ms, /*answerPings=*/true);
  }
  EXPECT_GE(answering.PingsSeen(), 3);
  answering.SendText("still here");
  std::optional<WsFrame> echo = answering.ReadNonPing(2s, true);
  ASSERT_TRUE(echo) << "a client answering every ping stays connected";
  EXPECT_EQ(echo->payload, "still here");

  // Sends all the time, but data and pings do not count as pongs.
  WsClient& silent = Connect();
  const auto connected = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> firstPing;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - connected < 5s) {
    silent.SendPing("me too");
    silent.SendFrame(ws::WsFrameOf(ws::kWsBinary, "busy"));
    std::optional<WsFrame> frame = silent.ReadFrame(30ms);
    if (frame && frame->opcode == ws::kWsPing && !firstPing) {
      firstPing = std::chrono::steady_clock::now() - connected;
    }
    closed = !frame && silent.WaitForClose(0ms);
  }
  const auto lasted = std::chrono::steady_clock::now() - connected;
  ASSERT_TRUE(closed) << "a client that never answers pings is cut off";
  EXPECT_GE(lasted, timings.pongWait);
  ASSERT_TRUE(firstPing);
  EXPECT_GE(*firstPing, timings.pingPeriod);
  EXPECT_TRUE(log_.WaitFor("Client unregistered. Total clients: 1"));
  for (const auto& line : HubLines()) EXPECT_FALSE(line.starts_with("error: ")) << line;
  // The answering client answers no more pings either from here on.
  EXPECT_TRUE(log_.WaitFor("Client unregistered. Total clients: 0"));
  ExpectDropped(dropsBefore, ClientEnd::kPongTimeout, "both", 2);
}

// More than the socket buffers between the server and a client that does not read can hold.
constexpr std::size_t kBigMessage = 16 * 1024;

std::string Numbered(int i, std::size_t size = kBigMessage) {
  std::string text = std::to_string(i) + ":";
  text.resize(size, '.');
  return text;
}

TEST_F(ClientTest, SlowClientIsDroppedAfterItsQueuedMessages) {
  auto handler = std::make_shared<FakeHandler>();
  // The slow client's writer must outlast the whole test without a failed write.
  StartServer(handler, Timings{60s, 60s, 60s});
  const auto dropsBefore = Drops();
  WsClient& slow = Connect();
  std::shared_ptr<Client> slowRecord = NewestClient(0);
  ASSERT_TRUE(slowRecord);
  WsClient& fast = Connect();
  std::atomic<int> sent = 0;
  std::atomic<bool> done = false;
  std::atomic<int> fastGot = 0;
  std::thread reader([&] {
    while (!done || fastGot < sent) {
      // Only a message already broadcast is waited for: the last one may have been read
      // before `done` is set.
      if (fastGot >= sent) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::optional<WsFrame> frame = fast.ReadNonPing(10s);
      std::string message;
      while (frame && frame->opcode != ws::kWsPing) {
        message += frame->payload;
        if (frame->fin) break;
        frame = fast.ReadFrame(10s);
      }
      ASSERT_EQ(message, Numbered(fastGot)) << "the fast client misses nothing";
      ++fastGot;
    }
  });
  // Broadcast until the slow client is dropped, then a few more for the fast one.
  int afterDrop = 0;
  for (int i = 0; i < 5000 && afterDrop < 10; ++i) {
    // Keep the fast client well inside its queue, however slowly this machine runs it.
    for (int wait = 0; wait < 1000 && i - fastGot > 64; ++wait) std::this_thread::sleep_for(10ms);
    Broadcast(Numbered(i));
    ++sent;
    if (afterDrop > 0 || OnIo([&] { return slowRecord->Send.Closed(); })) ++afterDrop;
  }
  done = true;
  reader.join();
  ASSERT_EQ(afterDrop, 10) << "the slow client was never dropped";
  const int dropAt = sent - afterDrop;

  // Dropped: a refusal it provokes now has no Send to go to and is discarded.
  slow.SendText("bad late");
  ASSERT_TRUE(log_.WaitFor("Bid processing error: refused: late"));

  int received = 0;
  std::string message;
  for (;;) {
    std::optional<WsFrame> frame = slow.ReadFrame(10s);
    ASSERT_TRUE(frame) << "after " << received << " messages";
    if (frame->opcode == ws::kWsClose) {
      EXPECT_EQ(frame->payload, "") << "the writer's close frame";
      break;
    }
    message += frame->payload;
    if (!frame->fin) continue;
    ASSERT_EQ(message, Numbered(received)) << "in order, none lost";
    message.clear();
    ++received;
  }
  EXPECT_EQ(received, dropAt) << "everything before the message that found the queue full";
  EXPECT_GE(received, 257) << "the 256 queued and the one being written";
  EXPECT_TRUE(slow.WaitForClose());

  clients_.clear();
  ASSERT_TRUE(log_.WaitFor("Client unregistered. Total clients: 0"));
  std::vector<std::string> lines = HubLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.starts_with("Client unregistered"); }),
            1)
      << "the drop and the dropped client's own unregistration leave no line";
  ExpectDropped(dropsBefore, ClientEnd::kSlowReader, "slow, though its reader failed after");
}

TEST_F(ClientTest, MessagesWaitingWhenSendEndsGoOutBeforeTheCloseFrame) {
  StartServer();
  WsClient& client = Connect();
  std::shared_ptr<Client> record = NewestClient(0);
  ASSERT_TRUE(record);
  const std::vector<std::string> texts = {"first", std::string(1500, 'l'), "", "last"};
  // In one go on the io thread, as the hub drops a client: the writer finds the messages
  // and the end of Send waiting together.
  OnIo([&] {
    hub_->Clients.erase(record);
    for (const std::string& text : texts) {
      EXPECT_TRUE(record->Send.TrySend(std::make_shared<const std::string>(text)));
    }
    record->Send.Close();
    return true;
  });
  for (const std::string& want : texts) {
    std::string message;
    std::optional<WsFrame> frame = client.ReadNonPing();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, ws::kWsText);
    message += frame->payload;
    while (!frame->fin) {
      frame = client.ReadFrame();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->opcode, ws::kWsContinuation);
      message += frame->payload;
    }
    EXPECT_EQ(message, want);
  }
  std::optional<WsFrame> close = client.ReadNonPing();
  ASSERT_TRUE(close) << "the close frame after the messages";
  EXPECT_EQ(close->opcode, ws::kWsClose);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ClientTest, WriterGoneWhileReplyWaitsOnAFullQueue) {
  auto handler = std::make_shared<FakeHandler>();
  const Timings timings{2s, 10s, 10s};
  StartServer(handler, timings);
  WsClient& slow = Connect();
  std::shared_ptr<Client> record = NewestClient(0);
  ASSERT_TRUE(record);
  auto queued = [&] { return OnIo([&] { return record->Send.Size(); }); };
  // First block the writer on a write nobody reads: the queue stops shrinking.
  bool blocked = false;
  for (int i = 0; i < 500 && !blocked; ++i) {
    Broadcast(Numbered(i, 64 * 1024));
    const std::size_t size = queued();
    if (size == 0) continue;
    std::this_thread::sleep_for(100ms);
    blocked = queued() == size;
  }
  ASSERT_TRUE(blocked);
  // Then fill the queue to exactly 256, so that the reply has to wait for room.
  while (queued() < 256) Broadcast("filler");
  ASSERT_EQ(queued(), 256u);
  ASSERT_FALSE(OnIo([&] { return record->Send.Closed(); }));

  slow.SendText("bad reply");
  ASSERT_TRUE(log_.WaitFor("Bid processing error: refused: reply"));
  // The write deadline ends the writer; the waiting reply is then dropped and the reader
  // goes on until the closed connection ends it.
  EXPECT_TRUE(log_.WaitFor("Client unregistered. Total clients: 0", 1, 10s));
}

TEST_F(ClientTest, FailedWriteEndsTheConnection) {
  const Timings timings{200ms, 10s, 10s};
  StartServer(nullptr, timings);
  const auto dropsBefore = Drops();
  Connect();
  // Below the queue's 256, so that the writer's failure, not a drop, ends the connection.
  for (int i = 0; i < 200; ++i) Broadcast(Numbered(i, 64 * 1024));
  EXPECT_TRUE(log_.WaitFor("Client unregistered. Total clients: 0"));
  ExpectDropped(dropsBefore, ClientEnd::kWriteError, "its reader failed after");
}

}  // namespace
