// Every read, write and wait a connection scenario makes is made to fail in turn, on an
// in-memory stream, until a run reaches none of them and the scenario passes. Each failing
// run must report the failure, stop everything it started, and send nothing but the start of
// what the passing run sends. The sanitizers of the test build catch what leaks or corrupts.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket/conn_impl.h"
#include "tests/support/fail_stream.h"
#include "tests/support/ws_client.h"

namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;
using platform::Error;
using velmora::testing::EncodeWsFrame;
using velmora::testing::FailCount;
using velmora::testing::FailStream;
using velmora::testing::WsClosePayload;
using velmora::testing::WsFrameDraft;
using velmora::testing::WsFrameOf;
using FailConn = ws::BasicConn<FailStream>;
using Clock = std::chrono::steady_clock;

// A client frame's bytes.
std::string Client(int opcode, std::string payload, bool fin = true) {
  WsFrameDraft draft = WsFrameOf(opcode, std::move(payload));
  draft.fin = fin;
  return EncodeWsFrame(draft);
}

// A frame as the server sends it: unmasked, in the shortest length form (payloads here stay
// under 64 KiB).
std::string Server(int opcode, std::string_view payload, bool fin = true) {
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame.append(payload);
}

// A message as the server sends it: frames of at most 1024 payload bytes.
std::string ServerMessage(int opcode, std::string_view payload) {
  std::string frames;
  do {
    const std::string_view part = payload.substr(0, 1024);
    payload.remove_prefix(part.size());
    frames += Server(opcode, part, payload.empty());
    opcode = ws::kContinuationFrame;
  } while (!payload.empty());
  return frames;
}

// An awaitable flag, for a completion handler that a scenario waits for.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}
  void Notify() {
    fired_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// The error, unless it is the end the scenario expects, which counts as success.
Error Unless(const Error& error, std::string_view expected) {
  return error.Message() == expected ? Error() : error;
}

// Writes after a close frame went out fail with "websocket: close sent"; after a failed write
// they fail with that write's error, which is what surfaces a failed answer to a control frame.
asio::awaitable<Error> CloseWasSent(FailConn& conn) {
  co_return Unless(co_await conn.WriteMessage(ws::TextMessage, "after"), "websocket: close sent");
}

struct Scenario {
  std::string name;
  std::string input = {};                         // what the peer sent before the scenario starts
  std::size_t readSize = FailStream::kUnlimited;  // most bytes one read of the connection takes
  std::size_t room = FailStream::kUnlimited;      // most bytes the peer holds unread
  bool peerReads = true;
  // Runs the connection; gives the first error it reported, having checked what it got.
  std::function<asio::awaitable<Error>(FailConn&, FailStream& peer)> run = {};
  std::string output = {};  // what the peer receives when nothing fails
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

// The passing run reads one message and sends it back.
asio::awaitable<Error> Echo(FailConn& conn, int type, std::string expected) {
  ws::ReadResult read = co_await conn.ReadMessage();
  if (read.error) co_return read.error;
  EXPECT_EQ(read.type, type);
  EXPECT_EQ(read.data, expected);
  co_return co_await conn.WriteMessage(read.type, read.data);
}

const std::string kBig(3000, 'b');
const std::string kHuge(20 * 1024, 'h');

using Batch = std::vector<std::shared_ptr<const std::string>>;

// Starts a batch that the peer, with little room, cannot take at once; the batch must outlive
// the write. Empty when the write waits for the peer; otherwise what the scenario gives. A
// start that failed leaves its failure with the connection, and every later write gives it.
asio::awaitable<std::optional<Error>> StartWaitingBatch(FailConn& conn, const Batch& batch) {
  const FailConn::WriteStart start = conn.StartTextMessages(batch);
  if (start == FailConn::WriteStart::kFailed) {
    co_return co_await conn.WriteMessage(ws::TextMessage, "");
  }
  if (start != FailConn::WriteStart::kPending) co_return Error("the batch went out whole");
  co_return std::nullopt;
}

std::vector<Scenario> Scenarios() {
  return {
      {.name = "TextMessage",
       .input = Client(ws::TextMessage, "hello"),
       .readSize = 4,
       .run = [](FailConn& conn, FailStream&) { return Echo(conn, ws::TextMessage, "hello"); },
       .output = Server(ws::TextMessage, "hello")},
      {.name = "FragmentedMessageWithAPingBetween",
       .input = Client(ws::BinaryMessage, "ab", false) + Client(ws::PingMessage, "p") +
                Client(ws::kContinuationFrame, kBig, false) +
                Client(ws::kContinuationFrame, "d", true),
       .run = [](FailConn& conn,
                 FailStream&) { return Echo(conn, ws::BinaryMessage, "ab" + kBig + "d"); },
       .output =
           Server(ws::PongMessage, "p") + ServerMessage(ws::BinaryMessage, "ab" + kBig + "d")},
      {.name = "PingAnsweredWithPong",
       .input = Client(ws::PingMessage, "hi") + Client(ws::TextMessage, "x"),
       .readSize = 1,
       .run = [](FailConn& conn, FailStream&) { return Echo(conn, ws::TextMessage, "x"); },
       .output = Server(ws::PongMessage, "hi") + Server(ws::TextMessage, "x")},
      {.name = "PongMovesTheReadDeadlineThroughTheHandler",
       // One frame per read, so that the text is read after the pong's handler has run.
       .input = Client(ws::PongMessage, "p") + Client(ws::TextMessage, "t"),
       .readSize = 7,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const Clock::time_point first = Clock::now() + 200ms;
         conn.SetReadDeadline(first);
         int pongs = 0;
         conn.SetPongHandler([&](std::string_view payload) {
           EXPECT_EQ(payload, "p");
           ++pongs;
           conn.SetReadDeadline(Clock::now() + 1h);
           std::this_thread::sleep_until(first + 1ms);
         });
         ws::ReadResult read = co_await conn.ReadMessage();
         if (read.error) co_return read.error;
         EXPECT_EQ(read.data, "t");
         EXPECT_EQ(pongs, 1);
         co_return Error();
       }},
      {.name = "ReadUntilIdleAfterAPingThenWaitForTheNextMessage",
       .input = Client(ws::PingMessage, "a"),
       .run = [](FailConn& conn, FailStream& peer) -> asio::awaitable<Error> {
         ws::ReadResult read = co_await conn.ReadMessage(ws::ReadUntil::kMessageOrIdle);
         if (read.error) co_return read.error;
         EXPECT_TRUE(read.idle);
         Signal arrived(co_await asio::this_coro::executor);
         const bool waiting = conn.AsyncAwaitMessage([&] { arrived.Notify(); });
         const std::string next = Client(ws::TextMessage, "next");
         boost::system::error_code ignored;
         peer.write_some(asio::buffer(next), ignored);
         if (waiting) co_await arrived.Wait();
         EXPECT_FALSE(conn.AwaitingMessage());
         read = co_await conn.ReadMessage(ws::ReadUntil::kMessageOrIdle);
         if (read.error) co_return read.error;
         EXPECT_EQ(read.data, "next");
         co_return co_await conn.WriteMessage(ws::TextMessage, read.data);
       },
       .output = Server(ws::PongMessage, "a") + Server(ws::TextMessage, "next")},
      {.name = "OneMessage",
       .run = [](FailConn& conn, FailStream&) { return conn.WriteMessage(ws::TextMessage, "one"); },
       .output = Server(ws::TextMessage, "one")},
      {.name = "MessageThePeerTakesInPieces",
       .room = 100,
       .run = [](FailConn& conn, FailStream&) { return conn.WriteMessage(ws::TextMessage, kBig); },
       .output = ServerMessage(ws::TextMessage, kBig)},
      {.name = "BatchThePeerTakesInPieces",
       // Over the size up to which payloads are copied, so that they go out from where the
       // batch keeps them, and what is left after a partial write points into them.
       .room = 1000,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const std::vector<std::shared_ptr<const std::string>> batch = {
             std::make_shared<const std::string>("first"),
             std::make_shared<const std::string>(kHuge),
             std::make_shared<const std::string>("last")};
         co_return co_await conn.WriteTextMessages(batch);
       },
       .output = Server(ws::TextMessage, "first") + ServerMessage(ws::TextMessage, kHuge) +
                 Server(ws::TextMessage, "last")},
      {.name = "BatchStartedWithoutWaitingThenFinished",
       .room = 64,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const std::vector<std::shared_ptr<const std::string>> batch = {
             std::make_shared<const std::string>("first"),
             std::make_shared<const std::string>(kBig)};
         const FailConn::WriteStart start = conn.StartTextMessages(batch);
         // The failure itself stays with the connection: every later write gives it.
         if (start == FailConn::WriteStart::kFailed) {
           co_return co_await conn.WriteMessage(ws::TextMessage, "");
         }
         EXPECT_EQ(start, FailConn::WriteStart::kPending);
         EXPECT_TRUE(conn.WritePending());
         co_return co_await conn.FinishWrite();
       },
       .output = Server(ws::TextMessage, "first") + ServerMessage(ws::TextMessage, kBig)},
      {.name = "AnotherConnectionWritesWhileABatchWaits",
       // Frames are laid out in a scratch shared by the connections of a thread: what a
       // waiting write keeps must not point into it.
       .room = 64,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const Batch batch = {std::make_shared<const std::string>(kBig)};
         if (std::optional<Error> ended = co_await StartWaitingBatch(conn, batch)) co_return *ended;
         auto [otherEnd, otherPeer] = FailStream::Pair(conn.Socket().get_executor());
         FailConn other(std::move(otherEnd));
         EXPECT_FALSE(co_await other.WriteMessage(ws::TextMessage, std::string(2000, 'o')));
         co_return co_await conn.FinishWrite();
       },
       .output = ServerMessage(ws::TextMessage, kBig)},
      {.name = "PingAnsweredWhileABatchWaitsForThePeer",
       .input = Client(ws::PingMessage, "p") + Client(ws::TextMessage, "t"),
       .room = 64,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         using namespace asio::experimental::awaitable_operators;
         const Batch batch = {std::make_shared<const std::string>(kBig)};
         if (std::optional<Error> ended = co_await StartWaitingBatch(conn, batch)) co_return *ended;
         // The pong waits for its turn until the batch is out.
         auto [written, read] = co_await (conn.FinishWrite() && conn.ReadMessage());
         if (written) co_return written;
         if (read.error) co_return read.error;
         EXPECT_EQ(read.data, "t");
         co_return co_await conn.WriteMessage(ws::TextMessage, read.data);
       },
       .output = ServerMessage(ws::TextMessage, kBig) + Server(ws::PongMessage, "p") +
                 Server(ws::TextMessage, "t")},
      {.name = "WriteDeadlinePassesWhileThePeerTakesNothing",
       .room = 64,
       .peerReads = false,
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         conn.SetWriteDeadline(Clock::now() + 20ms);
         const Error first = co_await conn.WriteMessage(ws::TextMessage, kBig);
         if (first.Message() != "i/o timeout") co_return first;
         EXPECT_EQ(first.Code(), platform::ErrorCode::kTimeout);
         EXPECT_EQ((co_await conn.WriteMessage(ws::TextMessage, "")).Message(), "i/o timeout");
         co_return Error();
       }},
      {.name = "PeerCloses",
       .input = Client(ws::CloseMessage, WsClosePayload(1001, "bye")),
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         ws::ReadResult read = co_await conn.ReadMessage();
         if (!read.close) co_return read.error;
         EXPECT_EQ(read.close->code, 1001);
         EXPECT_EQ(read.close->text, "bye");
         co_return co_await CloseWasSent(conn);
       },
       .output = Server(ws::CloseMessage, "\x03\xE9")},
      {.name = "WeCloseAndThePeerAnswers",
       .input = Client(ws::CloseMessage, WsClosePayload(1000)),
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const Error sent =
             co_await conn.WriteMessage(ws::CloseMessage, ws::ClosePayload(1000, "done"));
         if (sent) co_return sent;
         // Its answer to the peer's answer cannot go out: the read ends with that.
         co_return Unless((co_await conn.ReadMessage()).error, "websocket: close sent");
       },
       .output = Server(ws::CloseMessage, std::string("\x03\xE8") + "done")},
      {.name = "ProtocolErrorClosesWith1002",
       .input =
           [] {
             WsFrameDraft unmasked = WsFrameOf(ws::TextMessage, "x");
             unmasked.mask = false;
             return EncodeWsFrame(unmasked);
           }(),
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         const Error read = (co_await conn.ReadMessage()).error;
         if (read.Message() != "websocket: bad MASK") co_return read;
         co_return co_await CloseWasSent(conn);
       },
       .output = Server(ws::CloseMessage, std::string("\x03\xEA") + "bad MASK")},
      {.name = "MessageOverTheReadLimitClosesWith1009",
       .input = Client(ws::TextMessage, "twelve bytes"),
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         conn.SetReadLimit(4);
         const Error read = (co_await conn.ReadMessage()).error;
         if (read.Message() != "websocket: read limit exceeded") co_return read;
         co_return co_await CloseWasSent(conn);
       },
       .output = Server(ws::CloseMessage, "\x03\xF1")},
      {.name = "ReadDeadlinePassesInsideAFrame",
       .input = Client(ws::TextMessage, "cut").substr(0, 3),
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         conn.SetReadDeadline(Clock::now() + 20ms);
         const Error read = (co_await conn.ReadMessage()).error;
         if (read.Code() != platform::ErrorCode::kTimeout) co_return read;
         EXPECT_EQ(read.Message(), "i/o timeout");
         co_return Error();
       }},
      {.name = "ReadDeadlinePassesWhileWaitingIdle",
       .run = [](FailConn& conn, FailStream&) -> asio::awaitable<Error> {
         conn.SetReadDeadline(Clock::now() + 20ms);
         Signal ended(co_await asio::this_coro::executor);
         if (conn.AsyncAwaitMessage([&] { ended.Notify(); })) co_await ended.Wait();
         const Error read = (co_await conn.ReadMessage()).error;
         if (read.Code() != platform::ErrorCode::kTimeout) co_return read;
         EXPECT_EQ(read.Message(), "i/o timeout");
         co_return Error();
       }},
  };
}

// What the peer receives, until its stream ends.
asio::awaitable<void> ReadAll(FailStream& peer, std::string& into) {
  for (;;) {
    auto [waited] =
        co_await peer.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    char bytes[512];
    boost::system::error_code ec;
    into.append(bytes, peer.read_some(asio::buffer(bytes), ec));
    if (ec && ec != asio::error::would_block) co_return;
  }
}

struct Outcome {
  // The scenario ended, the io_context ran out of work and no operation is left waiting.
  bool finished = false;
  bool failureReached = false;
  Error error;
  std::string received;
  bool awaitingMessage = false;
  bool writePending = false;
};

// A run with a bound on its handlers as well as on its time: a connection that spins on a
// failed stream never runs out of work.
constexpr std::size_t kMaxHandlers = 100'000;
constexpr auto kMaxTime = 10s;

Outcome RunOnce(const Scenario& scenario, FailCount failures) {
  asio::io_context io;
  auto [mine, peer] = FailStream::Pair(io.get_executor());
  mine.Failures() = failures;
  mine.SetReadSize(scenario.readSize);
  peer.SetRoom(scenario.room);
  boost::system::error_code ignored;
  peer.write_some(asio::buffer(scenario.input), ignored);
  FailConn conn(std::move(mine));

  Outcome outcome;
  if (scenario.peerReads) asio::co_spawn(io, ReadAll(peer, outcome.received), asio::detached);
  std::optional<Error> ended;
  asio::co_spawn(io, scenario.run(conn, peer), [&](std::exception_ptr thrown, Error error) {
    if (thrown) ADD_FAILURE() << "the scenario threw";
    ended = std::move(error);
    conn.Close();
  });
  const Clock::time_point limit = Clock::now() + kMaxTime;
  for (std::size_t handlers = 0; handlers < kMaxHandlers && !io.stopped(); ++handlers) {
    if (io.run_one_until(limit) == 0) break;
  }
  outcome.finished = ended.has_value() && io.stopped() && peer.PendingOperations() == 0;
  outcome.failureReached = conn.Socket().Failures().Reached();
  outcome.error = ended.value_or(Error());
  outcome.awaitingMessage = conn.AwaitingMessage();
  outcome.writePending = conn.WritePending();
  if (!io.stopped()) {
    // Whatever is left is ended with the connection; the sanitizers still see what it held.
    conn.Close();
    io.restart();
    io.run_for(1s);
  }
  return outcome;
}

class ConnFailureTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ConnFailureTest, EveryFailurePointEndsInThatErrorAndLeavesNothingRunning) {
  const Scenario& scenario = GetParam();
  const std::string injected = FailCount().Error().message();
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "every operation fails from the n-th on" : "the n-th operation fails");
    std::size_t n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 1000u) << "the scenario never ran through";
      SCOPED_TRACE("failure at operation " + std::to_string(n));
      const Outcome outcome = RunOnce(scenario, FailCount(n, sticky));
      ASSERT_TRUE(outcome.finished) << "the run did not end";
      EXPECT_FALSE(outcome.awaitingMessage);
      EXPECT_FALSE(outcome.writePending);
      EXPECT_TRUE(std::string_view(scenario.output).starts_with(outcome.received))
          << "sent what the passing run does not: " << outcome.received.size() << " bytes";
      if (!outcome.failureReached) {
        EXPECT_FALSE(outcome.error) << outcome.error.Message();
        if (scenario.peerReads) {
          EXPECT_EQ(outcome.received, scenario.output);
        }
        break;
      }
      EXPECT_EQ(outcome.error.Message(), injected);
    }
    EXPECT_GT(n, 0u) << "the scenario makes no operation that can fail";
    RecordProperty(sticky ? "failure_points_sticky" : "failure_points", static_cast<int>(n));
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConnFailureTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
