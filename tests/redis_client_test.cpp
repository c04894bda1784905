// The Redis client's own rules, against a scripted peer: addresses, reply decoding, replies
// split across reads, late replies and servers that do not speak the protocol.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/address.h"
#include "platform/redis/conn.h"
#include "platform/redis/reply.h"

namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using namespace std::chrono_literals;

struct AddressCase {
  std::string text;
  std::string display;  // empty: refused
  std::string user, password;
  int database = 0;
  bool tls = false;
};

TEST(RedisAddressTest, ReadsTheThreeForms) {
  const std::vector<AddressCase> cases = {
      {"localhost:6379", "localhost:6379", "", ""},
      {"10.0.0.5:7000", "10.0.0.5:7000", "", ""},
      {":6400", "localhost:6400", "", ""},
      {"[::1]:6380", "[::1]:6380", "", ""},
      {"redis://cache", "cache:6379", "", ""},
      {"redis://cache:7001/4", "cache:7001", "", "", 4},
      {"redis://:s3cret@cache", "cache:6379", "", "s3cret"},
      {"redis://ops:p%40ss@cache:7001/2", "cache:7001", "ops", "p@ss", 2},
      {"redis://[::1]:6390", "[::1]:6390", "", ""},
      {"rediss://cache", "cache:6379", "", "", 0, true},
      {"rediss://ops:p%40ss@10.0.0.5:6380/1", "10.0.0.5:6380", "ops", "p@ss", 1, true},
      {"redisss://cache", "", "", ""},
      {"localhost", "", "", ""},
      {"host:0", "", "", ""},
      {"host:65536", "", "", ""},
      {"host:port", "", "", ""},
      {"a:b:6379", "", "", ""},
      {"http://cache:6379", "", "", ""},
      {"redis://", "", "", ""},
      {"redis://user@cache", "", "", ""},
      {"redis://cache/x", "", "", ""},
      {"redis://:p%zz@cache", "", "", ""},
      {"redis://cache:", "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = redis::ParseAddress(c.text);
    if (c.display.empty()) {
      EXPECT_TRUE(parsed.error) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.error) << c.text << ": " << parsed.error.Message();
    EXPECT_EQ(parsed.value.Display(), c.display) << c.text;
    EXPECT_EQ(parsed.value.user, c.user) << c.text;
    EXPECT_EQ(parsed.value.password, c.password) << c.text;
    EXPECT_EQ(parsed.value.database, c.database) << c.text;
    EXPECT_EQ(parsed.value.tls, c.tls) << c.text;
  }
}

TEST(RedisAddressTest, ReadsSentinelURLs) {
  struct Case {
    std::string text;
    std::string sentinels;  // "host:port,..."; empty: refused
    std::string master, password;
    int database = 0;
  };
  const std::vector<Case> cases = {
      {"redis-sentinel://s1?master=main", "s1:26379", "main", ""},
      {"redis-sentinel://:pw@s1:1,s2,[::1]:3/2?master=my%20main", "s1:1,s2:26379,[::1]:3",
       "my main", "pw", 2},
      {"redis-sentinel://s1", "", "", ""},
      {"redis-sentinel://s1?master=", "", "", ""},
      {"redis-sentinel://s1?name=x", "", "", ""},
      {"redis-sentinel://s1?master=x&y=z", "", "", ""},
      {"redis-sentinel://s1,,s2?master=x", "", "", ""},
      {"redis-sentinel://s1,?master=x", "", "", ""},
      {"redis-sentinel://?master=x", "", "", ""},
      {"redis-sentinel://s1:0?master=x", "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = redis::ParseAddress(c.text);
    if (c.sentinels.empty()) {
      EXPECT_TRUE(parsed.error) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.error) << c.text << ": " << parsed.error.Message();
    std::string sentinels;
    for (const auto& sentinel : parsed.value.sentinels) {
      redis::Address one;
      one.host = sentinel.host;
      one.port = sentinel.port;
      sentinels += (sentinels.empty() ? "" : ",") + one.Display();
    }
    EXPECT_EQ(sentinels, c.sentinels) << c.text;
    EXPECT_EQ(parsed.value.masterName, c.master) << c.text;
    EXPECT_EQ(parsed.value.password, c.password) << c.text;
    EXPECT_EQ(parsed.value.database, c.database) << c.text;
  }
}

TEST(RedisAddressTest, TheTlsSchemesAskForTls) {
  for (const char* text : {"rediss://cache", "rediss-sentinel://s1?master=m"}) {
    auto parsed = redis::ParseAddress(text);
    ASSERT_FALSE(parsed.error) << text;
    EXPECT_TRUE(parsed.value.tls) << text;
  }
  for (const char* text : {"redis://cache", "redis-sentinel://s1?master=m"}) {
    EXPECT_FALSE(redis::ParseAddress(text).value.tls) << text;
  }
}

TEST(RedisAddressTest, RedactedMasksOnlyThePassword) {
  EXPECT_EQ(redis::Redacted("redis-sentinel://:secret@s1,s2?master=m"),
            "redis-sentinel://:xxxxx@s1,s2?master=m");
  EXPECT_EQ(redis::Redacted("redis://ops:secret@cache:7001/2"), "redis://ops:xxxxx@cache:7001/2");
  EXPECT_EQ(redis::Redacted("redis://:secret@cache"), "redis://:xxxxx@cache");
  EXPECT_EQ(redis::Redacted("rediss://ops:secret@cache/2"), "rediss://ops:xxxxx@cache/2");
  EXPECT_EQ(redis::Redacted("redis://cache:7001"), "redis://cache:7001");
  EXPECT_EQ(redis::Redacted("cache:7001"), "cache:7001");
  EXPECT_EQ(redis::Redacted("redis://token@cache"), "redis://xxxxx@cache");
  EXPECT_EQ(redis::Redacted("http://u:secret@cache"), "http://u:xxxxx@cache");
}

TEST(RedisReplyTest, ReadsAReplyFedByteByByte) {
  const std::string bytes =
      "*2\r\n*2\r\n$1\r\nk\r\n*1\r\n*2\r\n$3\r\n0-1\r\n*2\r\n$1\r\nu\r\n$5\r\nhello\r\n:42\r\n";
  redis::ReplyReader reader;
  std::vector<redis::Reply> replies;
  for (char byte : bytes) {
    reader.Feed(std::string_view(&byte, 1));
    auto next = reader.Next();
    ASSERT_FALSE(next.error);
    if (next.value) replies.push_back(*next.value);
  }
  ASSERT_EQ(replies.size(), 1u);
  const redis::Reply& outer = replies[0];
  ASSERT_EQ(outer.type, redis::Reply::Type::kArray);
  EXPECT_EQ(outer.elements[0].elements[0].text, "k");
  EXPECT_EQ(outer.elements[0].elements[1].elements[0].elements[1].elements[1].text, "hello");
  EXPECT_EQ(outer.elements[1].integer, 42);
}

TEST(RedisReplyTest, KeepsErrorsNilAndBinaryTextApart) {
  redis::ReplyReader reader;
  reader.Feed(std::string("-ERR nope\r\n$-1\r\n$3\r\na\0b\r\n+OK\r\n", 31));
  auto error = reader.Next().value;
  auto nil = reader.Next().value;
  auto binary = reader.Next().value;
  auto status = reader.Next().value;
  ASSERT_TRUE(error && nil && binary && status);
  EXPECT_TRUE(error->IsError());
  EXPECT_EQ(error->text, "ERR nope");
  EXPECT_EQ(nil->type, redis::Reply::Type::kNil);
  EXPECT_EQ(binary->text, std::string("a\0b", 3));
  EXPECT_EQ(status->type, redis::Reply::Type::kStatus);
  EXPECT_FALSE(reader.Next().value) << "nothing more until more bytes come";
}

TEST(RedisReplyTest, RefusesBytesThatAreNotTheProtocol) {
  redis::ReplyReader reader;
  reader.Feed("HTTP/1.1 400 Bad Request\r\n");
  EXPECT_TRUE(reader.Next().error);
}

TEST(RedisReplyTest, FormatsBinarySafeCommands) {
  EXPECT_EQ(redis::FormatCommand({"SET", "k", std::string("a\r\nb", 4)}),
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n");
}

// A peer on loopback that accepts one connection and runs `script` on it, in a thread.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  redis::Address Address() const {
    redis::Address address;
    address.host = "127.0.0.1";
    address.port = std::to_string(port_);
    return address;
  }

  // Waits for the next bytes the client sends.
  static void ReadSome(int fd) {
    char chunk[4096];
    (void)::recv(fd, chunk, sizeof chunk, 0);
  }
  // Reads what the client sends until it closes, for 10 s at most.
  static void ReadUntilClosed(int fd) {
    auto until = std::chrono::steady_clock::now() + 10s;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 10) > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
  }
  static void Write(int fd, std::string_view bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), 0);
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runs `body` with a connection to the peer, on an io_context of its own.
void WithConn(const ScriptedPeer& peer,
              std::function<asio::awaitable<void>(std::shared_ptr<redis::Conn>)> body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto dialed = co_await redis::Conn::Dial(peer.Address(), 2s);
        EXPECT_FALSE(dialed.error) << dialed.error.Message();
        if (!dialed.error) {
          co_await body(dialed.value);
          dialed.value->Close(platform::Error("done"));
        }
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(10s);
  EXPECT_TRUE(finished);
}

TEST(RedisConnTest, AReplySplitAcrossReadsIsOneReply) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::ReadSome(fd);
    ScriptedPeer::Write(fd, "$5\r\nhel");
    std::this_thread::sleep_for(50ms);
    ScriptedPeer::Write(fd, "lo\r\n");
  });
  WithConn(peer, [](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
    std::vector<std::string> resultCommand{"GET", "k"};
    auto result = co_await conn->Call(std::move(resultCommand), 2s);
    EXPECT_EQ(result.failure, redis::Failure::kNone);
    EXPECT_EQ(result.reply.text, "hello");
  });
}

TEST(RedisConnTest, ALateReplyGoesToNobodyAndTheNextCallGetsItsOwn) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::ReadSome(fd);
    std::this_thread::sleep_for(300ms);
    ScriptedPeer::Write(fd, ":1\r\n");
    ScriptedPeer::ReadSome(fd);
    ScriptedPeer::Write(fd, ":2\r\n");
  });
  WithConn(peer, [](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
    long long lateValue = 0;
    std::vector<std::string> lateCommand{"INCR", "a"};
    auto late = co_await conn->Call(std::move(lateCommand), 100ms,
                                    [&](const redis::Reply& reply) { lateValue = reply.integer; });
    EXPECT_EQ(late.failure, redis::Failure::kTimedOut);
    std::vector<std::string> nextCommand{"INCR", "b"};
    auto next = co_await conn->Call(std::move(nextCommand), 2s);
    EXPECT_EQ(next.failure, redis::Failure::kNone);
    EXPECT_EQ(next.reply.integer, 2);
    EXPECT_EQ(lateValue, 1) << "the late reply went to the call's late handler";
    EXPECT_TRUE(conn->Open());
  });
}

TEST(RedisConnTest, APeerThatDoesNotSpeakTheProtocolEndsTheConnection) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::ReadSome(fd);
    ScriptedPeer::Write(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    ScriptedPeer::ReadSome(fd);
  });
  WithConn(peer, [](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
    std::vector<std::string> resultCommand{"PING"};
    auto result = co_await conn->Call(std::move(resultCommand), 2s);
    EXPECT_EQ(result.failure, redis::Failure::kUnanswered);
    EXPECT_NE(result.error.Message().find("protocol error"), std::string::npos)
        << result.error.Message();
    EXPECT_FALSE(conn->Open());
    std::vector<std::string> afterCommand{"PING"};
    auto after = co_await conn->Call(std::move(afterCommand), 2s);
    EXPECT_EQ(after.failure, redis::Failure::kUnavailable);
  });
}

// A command that went out may have run on the server: its outcome is unknown.
TEST(RedisConnTest, ACallSentWhenThePeerClosesIsUnanswered) {
  ScriptedPeer peer([](int fd) { ScriptedPeer::ReadSome(fd); });
  WithConn(peer, [](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
    std::vector<std::string> resultCommand{"PING"};
    auto result = co_await conn->Call(std::move(resultCommand), 2s);
    EXPECT_EQ(result.failure, redis::Failure::kUnanswered);
    EXPECT_EQ(result.error.Message(), "connection closed by the server");
  });
}

// The first command is too large for the socket to take while the peer reads nothing. A
// second call made in the same pass of the loop goes out in the same write, so it may have
// run; one made once that write is under way waits its turn, and the connection ends before
// that turn comes.
TEST(RedisConnTest, ACallNeverSentWhenTheConnectionEndsIsUnavailable) {
  struct Case {
    std::string what;
    std::chrono::milliseconds secondAfter;
    redis::Failure second;
  };
  const std::vector<Case> cases = {
      {"made in the same pass", 0ms, redis::Failure::kUnanswered},
      {"made while the first is written", 50ms, redis::Failure::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads nothing, and waits for the client to close.
    ScriptedPeer peer([](int fd) {
      pollfd closed{fd, POLLRDHUP, 0};
      (void)::poll(&closed, 1, 10000);
    });
    WithConn(peer, [&c](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      std::optional<redis::CallResult> first, second;
      auto call = [conn](std::optional<redis::CallResult>& into,
                         std::string value) -> asio::awaitable<void> {
        std::vector<std::string> command{"SET", "k", std::move(value)};
        into = co_await conn->Call(std::move(command), 5s);
      };
      asio::steady_timer wait(executor);
      asio::co_spawn(executor, call(first, std::string(64 << 20, 'x')), asio::detached);
      if (c.secondAfter > 0ms) {
        wait.expires_after(c.secondAfter);
        co_await wait.async_wait(asio::use_awaitable);
      }
      asio::co_spawn(executor, call(second, "small"), asio::detached);
      wait.expires_after(100ms);
      co_await wait.async_wait(asio::use_awaitable);
      conn->Close(platform::Error("closed here"));
      wait.expires_after(100ms);
      co_await wait.async_wait(asio::use_awaitable);
      EXPECT_TRUE(first && second);
      if (!first || !second) co_return;
      EXPECT_EQ(first->failure, redis::Failure::kUnanswered);
      EXPECT_EQ(second->failure, c.second);
      EXPECT_EQ(second->error.Message(), "closed here");
    });
  }
}

// A peer that reads commands and answers each PING with PONG and nothing else, until the
// client closes or `answerFor` has passed; it counts the PINGs.
void AnswerPings(int fd, std::atomic<int>& pings, std::chrono::milliseconds answerFor) {
  const std::string ping = redis::FormatCommand({"PING"});
  auto until = std::chrono::steady_clock::now() + answerFor;
  std::string seen;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    seen.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at; (at = seen.find(ping)) != std::string::npos;) {
      seen.erase(0, at + ping.size());
      ++pings;
      ScriptedPeer::Write(fd, "+PONG\r\n");
    }
  }
}

TEST(RedisConnTest, AWatchedConnectionIsPingedWhenSilentAndKeptWhileItAnswers) {
  std::atomic<int> pings = 0;
  ScriptedPeer peer([&](int fd) { AnswerPings(fd, pings, 5s); });
  WithConn(peer, [&](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
    conn->Watch(50ms, 500ms);
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(600ms);
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_TRUE(conn->Open());
    EXPECT_GE(pings.load(), 3) << "a PING after each 50 ms of silence";
  });
}

TEST(RedisConnTest, AWatchedConnectionEndsWhenAPingGoesUnanswered) {
  struct Case {
    std::string what;
    std::chrono::milliseconds idle, callTimeout;
  };
  // Silence alone; and a call that times out long before the connection would seem idle.
  const std::vector<Case> cases = {{"silent", 50ms, 0ms}, {"timed out", 60s, 50ms}};
  for (const auto& c : cases) {
    ScriptedPeer peer([](int fd) { ScriptedPeer::ReadUntilClosed(fd); });
    WithConn(peer, [&](std::shared_ptr<redis::Conn> conn) -> asio::awaitable<void> {
      conn->Watch(c.idle, 100ms);
      if (c.callTimeout > 0ms) {
        std::vector<std::string> command{"INCR", "a"};
        auto result = co_await conn->Call(std::move(command), c.callTimeout);
        EXPECT_EQ(result.failure, redis::Failure::kTimedOut) << c.what;
      }
      platform::Error why = co_await conn->Ended();
      EXPECT_EQ(why.Message(), "no reply to PING in time") << c.what;
    });
  }
}

// A deadline that expires in the same pass as the connect completes runs its handler after
// Dial has returned; the handler must touch nothing of Dial's frame then (ASan reports it).
TEST(RedisConnTest, ADialDeadlineThatExpiresAsTheConnectCompletesOutlivesNothing) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 512), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  redis::Address address;
  address.host = "127.0.0.1";
  address.port = std::to_string(ntohs(addr.sin_port));

  asio::io_context io;
  int finished = 0;
  constexpr int kDials = 200;
  for (int i = 0; i < kDials; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Deadlines from none at all to a few microseconds, around a loopback connect.
          auto dialed = co_await redis::Conn::Dial(address, std::chrono::microseconds(i % 20));
          if (!dialed.error) dialed.value->Close(platform::Error("done"));
          ++finished;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  io.run_for(10s);
  ::close(listener);
  EXPECT_EQ(finished, kDials);
}

}  // namespace
