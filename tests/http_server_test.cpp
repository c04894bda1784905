// The server in this process with routes of the test's own: handler failures, and
// connections taken over by a handler.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http/connection.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace velmora::testing;

const std::string kOk = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kOkAnswerStart = "HTTP/1.1 200 OK\r\n";

// Echoes what the peer sends on a connection taken over from the server.
asio::awaitable<void> Echo(std::shared_ptr<asio::ip::tcp::socket> socket) {
  char data[256];
  for (;;) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(*socket, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetOutput([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
    router_.Handle("/ok",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.Write("ok");
                     co_return;
                   });
    router_.Handle("/throw",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.Write("never sent");
                     throw std::runtime_error("broken\nstate");
                     co_return;
                   });
    router_.Handle("/throw-int",
                   [](http::ResponseWriter&, const http::Request&) -> asio::awaitable<void> {
                     throw 42;
                     co_return;
                   });
    router_.Handle(
        "/take", [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
          platform::Result<http::Hijacked> taken = w.Hijack();
          if (taken.error) throw std::runtime_error(taken.error.Message());
          // A second take and writes after the first change nothing.
          if (!w.Hijack().error) throw std::runtime_error("taken twice");
          w.WriteHeader(500);
          w.Write("ignored");
          std::shared_ptr<asio::ip::tcp::socket> socket(std::move(taken.value.socket));
          std::string greeting = "taken; early bytes: [" + taken.value.buffered + "]\n";
          co_await asio::async_write(*socket, asio::buffer(greeting), asio::use_awaitable);
          asio::co_spawn(socket->get_executor(), Echo(socket), asio::detached);
        });
    // Echoes what the handler was given: the version and every header, as "name=value;".
    router_.Handle("/echo",
                   [](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
                     w.Write(std::to_string(r.version) + "|");
                     for (const auto& [name, value] : r.headers) w.Write(name + "=" + value + ";");
                     co_return;
                   });
    events_.answered = [this](int status) {
      std::lock_guard guard(mutex_);
      answered_.push_back(status);
    };
    port_ = FreePort();
    asio::co_spawn(
        context_,
        http::ListenAndServe("127.0.0.1:" + std::to_string(port_), router_, heads_, &events_),
        [this](std::exception_ptr, platform::Error error) {
          std::lock_guard guard(mutex_);
          serveError_ = error.Message();
        });
    thread_ = std::thread([this] { context_.run(); });
    for (int i = 0; i < 500 && !TcpClient(port_).Connected(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    context_.stop();
    thread_.join();
    platform::log::SetOutput(nullptr);
  }

  std::vector<std::string> Lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

  bool ServesOk() {
    TcpClient client(port_);
    client.Send(kOk);
    return client.ReadHttpResponse().starts_with(kOkAnswerStart);
  }

  http::Router router_;
  http::HeadBudget heads_{http::kDefaultMaxHeadMemory};
  asio::io_context context_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string serveError_;
  http::ServerEvents events_;
  std::vector<int> answered_;  // statuses events_ heard of, in order
};

TEST_F(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  TcpClient bystander(port_);
  bystander.Send(kOk);
  ASSERT_TRUE(bystander.ReadHttpResponse().starts_with(kOkAnswerStart));

  for (std::string path : {"/throw", "/throw-int"}) {
    TcpClient client(port_);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "") << path;
    EXPECT_TRUE(client.WaitForClose()) << path;
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // "2024/03/05 14:07:09 " precedes the message; the peer text is escaped to one line.
  EXPECT_TRUE(lines[0].substr(20).starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": broken\\nstate\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": unknown\n")) << lines[1];

  // The connection opened before goes on, and so do new ones.
  bystander.Send(kOk);
  EXPECT_TRUE(bystander.ReadHttpResponse().starts_with(kOkAnswerStart));
  EXPECT_TRUE(ServesOk());
}

TEST_F(ServerTest, TakenConnectionBelongsToTheHandler) {
  TcpClient client(port_);
  // Bytes sent with the head reach the handler, not the server's parser.
  client.Send("GET /take HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\n");
  EXPECT_EQ(client.ReadUntil("]\n"), "taken; early bytes: [GET /ok HTTP/1.1\r\n]\n");
  client.Send("hello");
  EXPECT_EQ(client.ReadExactly(5), "hello");
  // Nothing of the server's answer follows.
  EXPECT_EQ(client.ReadAll(300ms), "");
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(ServesOk());
}

// Whatever the parser is kept from judging still reaches the handler as the peer sent it,
// in order, whether the head arrives at once or a byte at a time.
TEST_F(ServerTest, HandlersGetHeadersAsSent) {
  struct Case {
    std::string version, headers, echoed;
  };
  for (const Case& c : {
           Case{"1.1", "Connection: x=y, Upgrade\r\n", "11|Host=t;Connection=x=y, Upgrade;"},
           Case{"1.1", "connection:Upgrade=1 \r\nPROXY-Connection: \t(a b)\r\n",
                "11|Host=t;connection=Upgrade=1;PROXY-Connection=(a b);"},
           // A folded value is joined with one space, as for any field.
           Case{"1.1", "Connection: a=b,\r\n\tUpgrade\r\nX: 1\r\n",
                "11|Host=t;Connection=a=b, Upgrade;X=1;"},
           // Fields named like the parser's stand-ins for hidden ones are left as they are.
           Case{"1.1", "~onnection: 1\r\nConnection: 2\r\n~ROXY-connection: 3\r\ncONNECTION: 4\r\n",
                "11|Host=t;~onnection=1;Connection=2;~ROXY-connection=3;cONNECTION=4;"},
           Case{"1.1", "Keep-Alive: x\r\nUpgrade: a b\r\nConnection:\r\n",
                "11|Host=t;Keep-Alive=x;Upgrade=a b;Connection=;"},
           Case{"1.7", "Connection: x=y\r\n", "11|Host=t;Connection=x=y;"},
           Case{"1.0", "Connection: x=y\r\n", "10|Host=t;Connection=x=y;"},
       }) {
    const std::string request =
        "GET /echo HTTP/" + c.version + "\r\nHost: t\r\n" + c.headers + "\r\n";
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(request + (bytewise ? " (a byte at a time)" : ""));
      TcpClient client(port_);
      if (bytewise) {
        for (char byte : request) client.Send(std::string(1, byte));
      } else {
        client.Send(request);
      }
      std::string answer = client.ReadHttpResponse();
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.echoed)) << answer;
    }
  }
}

// Every answer that goes out is reported once with its status, the refusals the server
// makes itself included; a connection a handler takes over and a handler that fails send
// none, and a peer gone before the answer leaves gets none either.
TEST_F(ServerTest, EveryAnswerSentIsReportedWithItsStatus) {
  struct Case {
    std::string request;
    std::vector<int> statuses;
  };
  for (const Case& c : {
           Case{kOk, {200}},
           Case{kOk + kOk, {200, 200}},
           Case{"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", {404}},
           Case{"GET /a/../ok HTTP/1.1\r\nHost: t\r\n\r\n", {301}},
           Case{"GET /ok HTTP/1.1\r\n\r\n", {400}},
           Case{"GET /ok HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", {400}},
           Case{"GET /ok HTTP/2.0\r\nHost: t\r\n\r\n", {505}},
           Case{"GET /ok HTTP/1.1\r\nHost: t\r\nX: " + std::string(http::kMaxHeadBytes, 'x') +
                    "\r\n\r\n",
                {431}},
           Case{"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", {}},
           Case{"GET /take HTTP/1.1\r\nHost: t\r\n\r\n", {}},
       }) {
    {
      std::lock_guard guard(mutex_);
      answered_.clear();
    }
    TcpClient client(port_);
    client.Send(c.request);
    client.ReadAll(300ms);
    std::lock_guard guard(mutex_);
    EXPECT_EQ(answered_, c.statuses) << c.request.substr(0, 40);
  }
}

TEST_F(ServerTest, ListenErrorIsReturned) {
  asio::io_context other;
  std::string error;
  asio::co_spawn(other, http::ListenAndServe("127.0.0.1:" + std::to_string(port_), router_, heads_),
                 [&error](std::exception_ptr, platform::Error e) { error = e.Message(); });
  other.run();
  EXPECT_EQ(error,
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

// A listener's connections count their heads against the budget it was given: a head far
// below the head limit is shed once it passes that budget.
TEST(ServerHeadBudgetTest, HeadsCountAgainstTheListenersBudget) {
  LogCapture log;
  http::Router router;
  http::HeadBudget heads(1024);
  asio::io_context context;
  const int port = FreePort();
  asio::co_spawn(context, http::ListenAndServe("127.0.0.1:" + std::to_string(port), router, heads),
                 asio::detached);
  std::thread thread([&context] { context.run(); });
  for (int i = 0; i < 500 && !TcpClient(port).Connected(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  TcpClient client(port);
  client.Send("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'x'));
  const std::string answer = client.ReadHttpResponse();
  context.stop();
  thread.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
  EXPECT_EQ(heads.ShedCount(), 1u);
}

}  // namespace
