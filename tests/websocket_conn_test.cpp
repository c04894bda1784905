/*
 * Tests a server-side WebSocket Conn end to end over loopback TCP. Each test accepts a Conn from
 * the fixture's acceptor, which is served by an io_context on its own thread. The test thread
 * plays a blocking client and checks the frames on the wire together with the ReadResult and Error
 * values Conn returns. Reads and writes are co_spawned or posted onto the io thread, and the test
 * thread blocks on their futures. The cases cover message assembly, control answers, protocol
 * violations, close handshakes and observers, read limits, deadlines, readiness waits, write
 * splitting and batches, and the OperationDeadline and WriteTurn helpers, each on its own
 * io_context.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket/close_observer.h"
#include "platform/websocket/conn.h"
#include "tests/support/ws_client.h"

namespace {

namespace asio = boost::asio;
using namespace platform::websocket;
using namespace std::chrono_literals;
using velmora::testing::WsClient;
using velmora::testing::WsClosePayload;
using velmora::testing::WsFrame;
using velmora::testing::WsFrameDraft;
using velmora::testing::WsFrameOf;
namespace ws = velmora::testing;

// A Conn on the server's end of a loopback connection, run by an io_context on a thread of
// its own; the test thread plays the client with a blocking WsClient.
class ConnTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so the work guard exists before the thread runs io_.run();
  // without it run() would return at once for lack of work. Binding to port 0 lets the OS pick a
  // free loopback port.
  ConnTest()
      : work_(asio::make_work_guard(io_)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { io_.run(); }) {}

  // Teardown order matters: conns_ is declared last, so it would be destroyed first, while the io
  // thread might still run its handlers, and a joinable thread_ would terminate the process.
  // Stopping and joining first avoids both.
  ~ConnTest() override {
    work_.reset();
    // stop() abandons coroutines that are still suspended, such as a write blocked on a client
    // that no longer reads, instead of waiting for them.
    io_.stop();
    thread_.join();
    conns_.clear();
  }

  // A new connection: the client end and the server's Conn.
  std::pair<std::unique_ptr<WsClient>, Conn*> Connect(Clock::duration controlWait = 1s) {
    // The client connects before the accept, so the synchronous accept on the test thread finds a
    // pending connection to take.
    auto client = std::make_unique<WsClient>(acceptor_.local_endpoint().port());
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    // conns_ owns every Conn until teardown, so the raw pointer handed back stays valid across a
    // test's loop iterations. The tests pass controlWait as 200ms when a control answer must give
    // up behind a blocked writer, and as 10s when it must wait for its turn.
    conns_.push_back(std::make_unique<Conn>(std::move(socket), controlWait));
    return {std::move(client), conns_.back().get()};
  }

  // Starts `task` (a callable giving an awaitable) on the io thread.
  template <class Task>
  auto Start(Task task) {
    // use_future hands back a std::future that carries the task's result, or rethrows its
    // exception on get(), so the test thread can block on work done on the io thread.
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Runs `task` on the io thread and waits for its result.
  template <class Task>
  auto Run(Task task) {
    // Blocks the test thread until the task has finished on the io thread.
    return Await(Start(std::move(task)));
  }

  // A hung task cannot be unwound, because the io thread may still hold references into the test's
  // stack. So on timeout it records the failure, stops and joins the io thread, and aborts the
  // whole process.
  template <class T>
  T Await(std::future<T> future, std::chrono::seconds limit = 10s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      io_.stop();
      thread_.join();
      std::abort();
    }
    return future.get();
  }

  // ReadMessage itself returns an awaitable, so the lambda can be spawned as is.
  ReadResult Read(Conn* conn) {
    return Run([conn] { return conn->ReadMessage(); });
  }

  platform::Error Write(Conn* conn, int type, std::string data) {
    // The data is moved into the lambda's captures, which stay alive while the coroutine runs on
    // the io thread.
    return Run([conn, type, data = std::move(data)]() -> asio::awaitable<platform::Error> {
      co_return co_await conn->WriteMessage(type, data);
    });
  }

  // Checks that the next frame is a single final close frame. Server frames must be unmasked, and
  // the frame must carry the given code and reason.
  void ExpectClose(WsClient& client, int code, const std::string& reason) {
    std::optional<WsFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame) << "no close frame";
    EXPECT_EQ(frame->opcode, ws::kWsClose);
    EXPECT_TRUE(frame->fin);
    EXPECT_FALSE(frame->masked);
    EXPECT_EQ(frame->CloseCode(), code);
    EXPECT_EQ(frame->CloseReason(), reason);
  }

  // Declared first so that the work guard, acceptor and thread, which all refer to it, are built
  // after it and destroyed before it.
  asio::io_context io_;
  // Keeps io_.run() from returning while no operation is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // One entry per Connect call; none are removed before the fixture is destroyed.
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Each case sends its frames, then one ReadMessage must return the reassembled payload and the
// message type taken from the first frame's opcode.
TEST_F(ConnTest, ReadsWholeMessages) {
  // Builds a frame with an explicit FIN bit, so a message can be split into parts.
  auto fragment = [](int opcode, std::string payload, bool fin) {
    WsFrameDraft draft = WsFrameOf(opcode, std::move(payload));
    draft.fin = fin;
    return draft;
  };
  struct Case {
    std::string name;
    std::vector<WsFrameDraft> frames;
    int type;
    std::string data;
  };
  // 300 bytes is more than the 125 that fit in the 7-bit length field, so the client encodes a
  // 16-bit extended length.
  const std::string big(300, 'b');
  const std::vector<Case> cases = {
      {"text", {WsFrameOf(ws::kWsText, "hello")}, TextMessage, "hello"},
      {"binary",
       {WsFrameOf(ws::kWsBinary, std::string("\0\xFF", 2))},
       BinaryMessage,
       std::string("\0\xFF", 2)},
      {"empty", {WsFrameOf(ws::kWsText, "")}, TextMessage, ""},
      {"text not UTF-8 is not checked",
       {WsFrameOf(ws::kWsText, "\xFF\xFE")},
       TextMessage,
       "\xFF\xFE"},
      {"16-bit length", {WsFrameOf(ws::kWsText, big)}, TextMessage, big},
      {"fragments",
       {fragment(ws::kWsBinary, "ab", false), fragment(ws::kWsContinuation, "", false),
        fragment(ws::kWsContinuation, "cd", true)},
       BinaryMessage,
       "abcd"},
      {"pong between fragments",
       {fragment(ws::kWsText, "ab", false), WsFrameOf(ws::kWsPong, "p"),
        fragment(ws::kWsContinuation, "cd", true)},
       TextMessage,
       "abcd"},
  };
  // Each case gets a fresh connection, so a failed read in one case leaves no state behind for the
  // next.
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    for (const auto& frame : c.frames) client->SendFrame(frame);
    ReadResult result = Read(conn);
    EXPECT_FALSE(result.error) << c.name << ": " << result.error.Message();
    EXPECT_EQ(result.type, c.type) << c.name;
    EXPECT_EQ(result.data, c.data) << c.name;
  }
}

// The read is started before any frame is sent, so it is already in progress when the ping arrives
// in the middle of the message. The pong must echo the ping's payload unmasked, and the same read
// must then finish the message: "be" plus "fore".
TEST_F(ConnTest, PingIsAnsweredWithItsPayloadAndReadingGoesOn) {
  auto [client, conn] = Connect();
  auto read = Start([conn] { return conn->ReadMessage(); });
  WsFrameDraft first = WsFrameOf(ws::kWsText, "be");
  first.fin = false;
  client->SendFrame(first);
  client->SendPing("are you there");
  // The pong arrives while the message is still unfinished, which shows that answering a ping does
  // not wait for the data message to end.
  std::optional<WsFrame> pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::kWsPong);
  EXPECT_EQ(pong->payload, "are you there");
  EXPECT_FALSE(pong->masked);
  client->SendFrame(WsFrameOf(ws::kWsContinuation, "fore"));
  ReadResult result = Await(std::move(read));
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.data,
            "befo"
            "re");
}

// The handler is installed on the io thread and is called there during ReadMessage. The pongs
// vector is read only after Read's future is ready, which orders the two threads' accesses.
TEST_F(ConnTest, PongsReachTheHandlerInTheReadingTask) {
  auto [client, conn] = Connect();
  std::vector<std::string> pongs;
  Run([conn, &pongs]() -> asio::awaitable<void> {
    // payload is a string_view, so the handler copies it into the vector; an empty pong is
    // delivered as an empty string.
    conn->SetPongHandler([&pongs](std::string_view payload) { pongs.emplace_back(payload); });
    co_return;
  });
  client->SendPong("one");
  client->SendPong("");
  client->SendText("done");
  // The pongs sent before the text are consumed by this same read and passed to the handler in
  // arrival order.
  EXPECT_EQ(Read(conn).data, "done");
  EXPECT_EQ(pongs, (std::vector<std::string>{"one", ""}));
}

// For every violation the read fails with "websocket: " followed by the reasons, and the client
// gets close 1002 with the same reasons as its text. When one frame breaks several rules, the
// reasons are joined with ", " in a fixed order: RSV1, RSV2, RSV3, opcode, control length, control
// FIN, mask.
TEST_F(ConnTest, ProtocolViolationsAreAnsweredWith1002) {
  // Starts from a valid one-byte frame and applies one change, so each case isolates the field it
  // breaks.
  auto frame = [](int opcode, std::function<void(WsFrameDraft&)> change) {
    WsFrameDraft draft = WsFrameOf(opcode, "x");
    change(draft);
    return draft;
  };
  // An unfinished text frame; another text or binary frame after it, instead of a continuation, is
  // "data before FIN".
  WsFrameDraft open = WsFrameOf(ws::kWsText, "a");
  open.fin = false;
  struct Case {
    std::vector<WsFrameDraft> frames;
    std::string reasons;
  };
  const std::vector<Case> cases = {
      {{frame(ws::kWsText, [](auto& f) { f.rsv1 = true; })}, "RSV1 set"},
      {{frame(ws::kWsText, [](auto& f) { f.rsv2 = true; })}, "RSV2 set"},
      {{frame(ws::kWsBinary, [](auto& f) { f.rsv3 = true; })}, "RSV3 set"},
      {{WsFrameOf(ws::kWsContinuation, "x")}, "continuation after FIN"},
      {{open, WsFrameOf(ws::kWsText, "b")}, "data before FIN"},
      {{open, WsFrameOf(ws::kWsBinary, "b")}, "data before FIN"},
      {{WsFrameOf(3, "x")}, "bad opcode 3"},
      {{WsFrameOf(11, "x")}, "bad opcode 11"},
      {{frame(ws::kWsPing,
              [](auto& f) {
                // 126 bytes is one past the 125-byte limit for control payloads.
                f.payload = std::string(126, 'p');
                f.lengthForm = 16;
              })},
       "len > 125 for control"},
      {{frame(ws::kWsPing, [](auto& f) { f.fin = false; })}, "FIN not set on control"},
      {{frame(ws::kWsText, [](auto& f) { f.mask = false; })}, "bad MASK"},
      {{frame(7,
              [](auto& f) {
                // One frame with every RSV bit, undefined opcode 7 and no mask; all five reasons
                // are reported together.
                f.rsv1 = f.rsv2 = f.rsv3 = true;
                f.mask = false;
              })},
       "RSV1 set, RSV2 set, RSV3 set, bad opcode 7, bad MASK"},
      {{open, frame(ws::kWsClose,
                    [](auto& f) {
                      // A close frame may arrive in the middle of a message, but its own faults
                      // are still reported: RSV2, no FIN, no mask, and a 200-byte payload over the
                      // control limit.
                      f.rsv2 = true;
                      f.fin = false;
                      f.mask = false;
                      f.payload = std::string(200, 'c');
                    })},
       "RSV2 set, len > 125 for control, FIN not set on control, bad MASK"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1005))}, "bad close code 1005"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1004))}, "bad close code 1004"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1006, "x"))}, "bad close code 1006"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1015))}, "bad close code 1015"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(5000))}, "bad close code 5000"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1000, "caf\xC3"))},
       "invalid utf8 payload in close frame"},
      {{WsFrameOf(ws::kWsClose, WsClosePayload(1000, "\xED\xA0\x80"))},
       "invalid utf8 payload in close frame"},
  };
  // Every case runs on a fresh connection, so the sticky failure of one case cannot leak into the
  // next.
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    for (const auto& f : c.frames) client->SendFrame(f);
    ReadResult result = Read(conn);
    EXPECT_EQ(result.error.Message(), "websocket: " + c.reasons);
    // A violation is detected locally, not a close sent by the peer, so result.close stays empty.
    EXPECT_FALSE(result.close) << c.reasons << " must not count as a close error";
    ExpectClose(*client, 1002, c.reasons);
    // Once a read has failed, later reads return the same error instead of reading on.
    EXPECT_EQ(Read(conn).error.Message(), "websocket: " + c.reasons) << "a failed read is final";
  }
}

// The answering close frame echoes only the peer's code, without its reason. The error text names
// the code for 1000, 1001, 1011 and 1005, but not for 1013, 3000 or 4999. An empty payload, or a
// single byte too short to hold a code, is reported as 1005 and answered with an empty close
// payload.
TEST_F(ConnTest, ClientCloseIsAnsweredWithTheSameCode) {
  struct Case {
    std::string payload;
    std::string answer;  // payload of the answering close frame
    int code;
    std::string reason, text;
  };
  const std::vector<Case> cases = {
      {WsClosePayload(1000), WsClosePayload(1000), 1000, "", "websocket: close 1000 (normal)"},
      {WsClosePayload(1000, "bye"), WsClosePayload(1000), 1000, "bye",
       "websocket: close 1000 (normal): bye"},
      {WsClosePayload(1001), WsClosePayload(1001), 1001, "", "websocket: close 1001 (going away)"},
      {WsClosePayload(1011, "oops"), WsClosePayload(1011), 1011, "oops",
       "websocket: close 1011 (internal server error): oops"},
      {WsClosePayload(1013), WsClosePayload(1013), 1013, "", "websocket: close 1013"},
      {WsClosePayload(3000), WsClosePayload(3000), 3000, "", "websocket: close 3000"},
      {WsClosePayload(4999, "caf\xC3\xA9"), WsClosePayload(4999), 4999, "caf\xC3\xA9",
       "websocket: close 4999: caf\xC3\xA9"},
      {"", "", 1005, "", "websocket: close 1005 (no status)"},
      {"\x03", "", 1005, "", "websocket: close 1005 (no status)"},
  };
  // Each case opens its own connection, because a close ends that connection's reading and
  // writing.
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    client->SendFrame(WsFrameOf(ws::kWsClose, c.payload));
    ReadResult result = Read(conn);
    ASSERT_TRUE(result.close) << c.text << " / " << result.error.Message();
    EXPECT_EQ(result.close->code, c.code);
    EXPECT_EQ(result.close->text, c.reason);
    EXPECT_EQ(result.error.Message(), c.text);
    std::optional<WsFrame> answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, ws::kWsClose);
    EXPECT_EQ(answer->payload, c.answer);
    // After the close answer has gone out, data writes fail with "close sent".
    EXPECT_EQ(Write(conn, TextMessage, "late").Message(), "websocket: close sent");
  }
}

// The service sends its close first, so the answer to the client's close cannot be written. The
// read then reports that write error, "close sent", not a close error, and result.close stays
// empty.
TEST_F(ConnTest, FailedCloseAnswerIsTheReadsError) {
  auto [client, conn] = Connect();
  EXPECT_FALSE(Write(conn, CloseMessage, ""));
  client->SendClose(1000);
  ReadResult result = Read(conn);
  EXPECT_EQ(result.error.Message(), "websocket: close sent");
  EXPECT_FALSE(result.close);
}

// What a close observer hears, in order: "sent 1000", "received 1005".
class CloseRecorder final : public CloseObserver {
 public:
  // Records each close frame as a direction word and its code.
  void Observe(int code, CloseDirection direction) override {
    heard.push_back((direction == CloseDirection::kSent ? "sent " : "received ") +
                    std::to_string(code));
  }
  std::vector<std::string> heard;
};

// Each case checks the sequence heard. A peer close is heard as received, then its echo as sent. A
// violation or an overlong message is heard only as the 1002 or 1009 that answers it. A second
// service close is refused, so it is not heard, and data messages are not heard at all.
TEST_F(ConnTest, TheCloseObserverHearsEveryCloseFrameThatCameOrWent) {
  struct Case {
    std::string name;
    std::function<void(WsClient&, Conn*)> run;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"peer closes, answered",
       [this](WsClient& client, Conn* conn) {
         client.SendClose(1001);
         Read(conn);
       },
       {"received 1001", "sent 1001"}},
      {"peer closes without a code",
       [this](WsClient& client, Conn* conn) {
         client.SendFrame(WsFrameOf(ws::kWsClose, ""));
         Read(conn);
       },
       {"received 1005", "sent 1005"}},
      {"peer's code from the application range",
       [this](WsClient& client, Conn* conn) {
         client.SendClose(4321);
         Read(conn);
       },
       {"received 4321", "sent 4321"}},
      {"protocol violation: only the 1002 that answers it",
       [this](WsClient& client, Conn* conn) {
         client.SendFrame(WsFrameOf(ws::kWsClose, WsClosePayload(1004)));
         Read(conn);
       },
       {"sent 1002"}},
      {"too big",
       [this](WsClient& client, Conn* conn) {
         // Called from the test thread while the io thread has nothing pending on this connection;
         // the 4-byte limit makes the 8-byte "too long" fail.
         conn->SetReadLimit(4);
         client.SendFrame(WsFrameOf(ws::kWsText, "too long"));
         Read(conn);
       },
       {"sent 1009"}},
      {"the service closes first",
       [this](WsClient&, Conn* conn) { Write(conn, CloseMessage, WsClosePayload(1000, "bye")); },
       {"sent 1000"}},
      {"a close frame that was never sent is not heard",
       [this](WsClient&, Conn* conn) {
         Write(conn, CloseMessage, WsClosePayload(1000));
         Write(conn, CloseMessage, WsClosePayload(1001));
       },
       {"sent 1000"}},
      {"messages are no closes",
       [this](WsClient& client, Conn* conn) {
         client.SendText("hello");
         Read(conn);
         Write(conn, TextMessage, "hi");
       },
       {}},
  };
  // One observer for every case's connection, as an endpoint shares one among its own.
  CloseRecorder recorder;
  // recorder.heard is cleared before each case so that each expectation covers that case's
  // connection alone.
  for (const Case& c : cases) {
    recorder.heard.clear();
    auto [client, conn] = Connect();
    conn->SetCloseObserver(&recorder);
    c.run(*client, conn);
    EXPECT_EQ(recorder.heard, c.heard) << c.name;
    // Detached before the next case, so nothing that reaches an earlier connection later can add
    // to the next case's list.
    conn->SetCloseObserver(nullptr);
  }
  // A last connection that never gets an observer must add nothing, even though its peer closes.
  recorder.heard.clear();
  auto [client, conn] = Connect();
  client->SendClose(1000);
  Read(conn);
  EXPECT_TRUE(recorder.heard.empty()) << "heard on a connection without an observer";
}

// With a 512-byte limit, the payloads of a message's data frames are summed. 256 + 256 = 512
// passes, while 256 + 257 and 511 + 0 + 2 both reach 513 and fail. Control frames are not added:
// 500 + 12 passes with a 100-byte ping between them. Every failure answers with close 1009 and an
// empty reason.
TEST_F(ConnTest, ReadLimitCountsEveryFrameOfAMessage) {
  auto fragment = [](int opcode, std::size_t size, bool fin) {
    WsFrameDraft draft = WsFrameOf(opcode, std::string(size, 'm'));
    draft.fin = fin;
    return draft;
  };
  // A header that declares 513 bytes but is followed by none: the read can only fail if it judges
  // the declared length before waiting for the payload.
  WsFrameDraft headerOnly = WsFrameOf(ws::kWsText);
  headerOnly.declaredLength = 513;
  struct Case {
    std::string name;
    std::vector<WsFrameDraft> frames;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"512 whole", {fragment(ws::kWsText, 512, true)}, true},
      {"513 whole", {fragment(ws::kWsText, 513, true)}, false},
      {"256 + 256", {fragment(ws::kWsText, 256, false), fragment(0, 256, true)}, true},
      {"256 + 257", {fragment(ws::kWsText, 256, false), fragment(0, 257, true)}, false},
      {"511 + 0 + 2",
       {fragment(ws::kWsBinary, 511, false), fragment(0, 0, false), fragment(0, 2, true)},
       false},
      {"control frames do not count",
       {fragment(ws::kWsText, 500, false), WsFrameOf(ws::kWsPing, std::string(100, 'p')),
        fragment(0, 12, true)},
       true},
      {"judged on the header, before the payload", {headerOnly}, false},
  };
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    // The limit is set on the io thread before any frame is sent.
    Run([conn]() -> asio::awaitable<void> {
      conn->SetReadLimit(512);
      co_return;
    });
    for (const auto& f : c.frames) client->SendFrame(f);
    ReadResult result = Read(conn);
    if (c.ok) {
      EXPECT_FALSE(result.error) << c.name << ": " << result.error.Message();
      continue;
    }
    EXPECT_EQ(result.error.Message(), "websocket: read limit exceeded") << c.name;
    EXPECT_FALSE(result.close) << c.name;
    std::optional<WsFrame> frame = client->ReadFrame();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->opcode, ws::kWsClose) << c.name;
    EXPECT_EQ(frame->payload, WsClosePayload(1009)) << c.name << ": code 1009, empty reason";
  }
}

// A 64-bit length with its top bit set fails as "read limit exceeded" for both limit values, and
// nothing at all is sent back, not even a close frame.
TEST_F(ConnTest, LengthWithTopBitFailsWithoutCloseFrame) {
  for (std::int64_t limit : {512, 0}) {
    auto [client, conn] = Connect();
    WsFrameDraft draft = WsFrameOf(ws::kWsBinary);
    draft.declaredLength = std::uint64_t{1} << 63;
    draft.lengthForm = 64;
    client->SendFrame(draft);
    ReadResult result = Run([conn, limit]() -> asio::awaitable<ReadResult> {
      conn->SetReadLimit(limit);
      ReadResult r = co_await conn->ReadMessage();
      // Closing right after the read, in the same coroutine, makes the client's ReadAll end at
      // EOF, so an empty result means no bytes went out before the close.
      conn->Close();
      co_return r;
    });
    EXPECT_EQ(result.error.Message(), "websocket: read limit exceeded");
    EXPECT_FALSE(result.close);
    EXPECT_EQ(client->Tcp().ReadAll(), "") << "nothing may be sent, close frame included";
  }
}

TEST_F(ConnTest, EndOfStreamIsAbnormalClosure) {
  // A masked client frame with a 10-byte payload: 2 header bytes, 4 mask bytes, then the payload.
  // Cuts at 1, 4 and 9 bytes therefore end inside the header, inside the mask key and inside the
  // payload.
  const std::string frame = velmora::testing::EncodeWsFrame(WsFrameOf(ws::kWsText, "0123456789"));
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"between frames", ""},
      {"after one header byte", frame.substr(0, 1)},
      {"inside the mask key", frame.substr(0, 4)},
      {"inside the payload", frame.substr(0, 9)},
      {"after a whole fragment",
       [] {
         WsFrameDraft draft = WsFrameOf(ws::kWsText, "ab");
         draft.fin = false;
         return velmora::testing::EncodeWsFrame(draft);
       }()},
  };
  // In every case the half-close arrives while reading, and it must be reported as close 1006
  // "unexpected EOF", whether or not any bytes came first.
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    client->SendRaw(c.sent);
    client->Tcp().ShutdownWrite();
    ReadResult result = Read(conn);
    ASSERT_TRUE(result.close) << c.name << ": " << result.error.Message();
    EXPECT_EQ(result.close->code, 1006) << c.name;
    EXPECT_EQ(result.close->text, "unexpected EOF") << c.name;
    EXPECT_EQ(result.error.Message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

// An idle connection's wait for its next message ends on bytes, its read deadline, the end
// of the stream or a local close; whichever it was, the read that follows tells.
TEST_F(ConnTest, WaitForTheNextMessageEndsOnWhateverEndsReading) {
  // Each case parks an idle wait, then acts: sending bytes, letting a deadline pass, half-closing,
  // or closing locally. The read that follows reports which one ended the wait; only the deadline
  // gives an error of code kTimeout.
  struct Case {
    std::string name;
    Clock::duration deadline;  // from the start of the wait; zero: none
    std::function<void(WsClient&, Conn*)> act;
    std::string error;  // of the read after the wait; empty: it gives "hello"
  };
  const std::vector<Case> cases{
      {"bytes", 0s, [](WsClient& c, Conn*) { c.SendText("hello"); }, ""},
      {"bytes before the deadline", 10s, [](WsClient& c, Conn*) { c.SendText("hello"); }, ""},
      {"deadline", 50ms, [](WsClient&, Conn*) {}, "i/o timeout"},
      {"end of stream", 0s, [](WsClient& c, Conn*) { c.Tcp().ShutdownWrite(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"local close", 10s,
       [this](WsClient&, Conn* conn) { asio::post(io_, [conn] { conn->Close(); }); },
       "Operation canceled"},
  };
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    // The promise is shared with the wake callback, so it stays alive for as long as the callback
    // can still run.
    auto woken = std::make_shared<std::promise<void>>();
    std::future<void> wait = woken->get_future();
    std::promise<bool> parked;
    asio::post(io_, [conn, woken, &parked, deadline = c.deadline] {
      if (deadline != Clock::duration::zero()) conn->SetReadDeadline(Clock::now() + deadline);
      // AsyncAwaitMessage returns whether a wait was started; it is sent back to the test thread
      // through parked.
      parked.set_value(conn->AsyncAwaitMessage([woken] { woken->set_value(); }));
    });
    // Nothing has been sent yet, so the wait must have started; otherwise the wake could never
    // come.
    ASSERT_TRUE(parked.get_future().get()) << c.name << ": nothing has come yet";
    c.act(*client, conn);
    Await(std::move(wait));
    ReadResult result = Read(conn);
    EXPECT_EQ(result.error.Message(), c.error) << c.name;
    // Only the deadline is a timeout, whatever any text says.
    EXPECT_EQ(result.error.Code() == platform::ErrorCode::kTimeout, c.name == "deadline") << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(result.data, "hello") << c.name;
    }
    // After a read deadline only reading is over: a write still reaches the client, while a later
    // read keeps failing with the timeout even when bytes are waiting.
    if (c.name == "deadline") {
      // Only reading is over: the connection still writes.
      EXPECT_FALSE(Write(conn, TextMessage, "still here")) << c.name;
      std::optional<WsFrame> frame = client->ReadFrame();
      ASSERT_TRUE(frame) << c.name;
      EXPECT_EQ(frame->payload, "still here") << c.name;
      client->SendText("late");
      EXPECT_EQ(Read(conn).error.Message(), "i/o timeout") << c.name << ": a failed read is final";
    }
  }
}

// Readiness is reported for new bytes only, so a wait must not start while bytes wait unread,
// in the socket or in the connection's buffer.
TEST_F(ConnTest, NoWaitStartsWhileBytesOfTheNextMessageAreThere) {
  // Two messages are sent and given time to land, then a wait is tried before each read. Only
  // after both have been read does the wait start.
  auto [client, conn] = Connect();
  client->SendText("first");
  client->SendText("second");
  std::this_thread::sleep_for(50ms);  // both in the socket; a wait would see no new bytes
  // Runs AsyncAwaitMessage on the io thread and reports whether it started a wait; the promise
  // lives on this call's stack until get() returns.
  auto parks = [this, conn = conn] {
    std::promise<bool> parked;
    asio::post(io_, [&parked, conn] { parked.set_value(conn->AsyncAwaitMessage([] {})); });
    return parked.get_future().get();
  };
  EXPECT_FALSE(parks()) << "bytes in the socket";
  EXPECT_EQ(Read(conn).data, "first");
  EXPECT_FALSE(parks()) << "the rest read into the buffer already, or still in the socket";
  EXPECT_EQ(Read(conn).data, "second");
  EXPECT_TRUE(parks()) << "nothing left";
  client->Tcp().Close();
}

// A reader that may stop between messages comes back after control frames with nothing of
// a message behind them, so that its caller waits without a coroutine; whatever it read
// last, it then holds no read buffer and the wait for the next message starts.
TEST_F(ConnTest, ReadUntilIdleStopsBetweenMessagesAndGivesTheBufferBack) {
  // The client frames are encoded up front so that each case can split or join them at chosen byte
  // offsets.
  const std::string ping = ws::EncodeWsFrame(WsFrameOf(ws::kWsPing, "p"));
  const std::string pong = ws::EncodeWsFrame(WsFrameOf(ws::kWsPong, "q"));
  const std::string hello = ws::EncodeWsFrame(WsFrameOf(ws::kWsText, "hello"));
  WsFrameDraft opening = WsFrameOf(ws::kWsText, "hel");
  opening.fin = false;
  const std::string first = ws::EncodeWsFrame(opening);
  const std::string rest = ws::EncodeWsFrame(WsFrameOf(ws::kWsContinuation, "lo"));
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // each arrives on its own
    std::string message;             // empty: the read comes back idle
    int pongs;                       // answers the client gets
  };
  // Control frames alone end a kMessageOrIdle read idle, even when the ping is split across two
  // arrivals. A ping followed by a message, or arriving between a message's fragments, still ends
  // with the message.
  const std::vector<Case> cases{
      {"ping", {ping}, "", 1},
      {"pong", {pong}, "", 0},
      {"ping and pong together", {ping + pong}, "", 1},
      {"ping split over reads", {ping.substr(0, 3), ping.substr(3)}, "", 1},
      {"message", {hello}, "hello", 0},
      {"message split over reads", {hello.substr(0, 4), hello.substr(4)}, "hello", 0},
      {"ping with a message behind it", {ping + hello}, "hello", 1},
      {"ping between the fragments of a message", {first + ping, rest}, "hello", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, conn] = Connect();
    auto woken = std::make_shared<std::promise<void>>();
    std::future<void> wait = woken->get_future();
    // As a reader does: wait for bytes unless they are here already.
    asio::post(io_, [conn = conn, woken] {
      // false means bytes were already there and no wait began, so the test wakes itself and goes
      // on to the read.
      if (!conn->AsyncAwaitMessage([woken] { woken->set_value(); })) woken->set_value();
    });
    client->SendRaw(c.reads.front());
    Await(std::move(wait));
    // Started only after the first chunk arrived, which mirrors a reader that reads once woken.
    auto read = Start([conn = conn] { return conn->ReadMessage(ReadUntil::kMessageOrIdle); });
    for (std::size_t i = 1; i < c.reads.size(); ++i) {
      // The pause makes each later chunk arrive as a separate read; "ping split over reads" thus
      // sends 3 bytes, then the rest.
      std::this_thread::sleep_for(50ms);  // so that the read has taken what came before
      client->SendRaw(c.reads[i]);
    }
    ReadResult result = Await(std::move(read));
    EXPECT_FALSE(result.error) << c.name << ": " << result.error.Message();
    EXPECT_EQ(result.idle, c.message.empty()) << c.name;
    EXPECT_EQ(result.data, c.message) << c.name;
    // The pongs were written before the read returned, so each is already on its way to the
    // client.
    for (int i = 0; i < c.pongs; ++i) {
      std::optional<WsFrame> answer = client->ReadFrame();
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->opcode, ws::kWsPong) << c.name;
    }
    // Both checks run in one post on the io thread, so no byte can be read between them.
    std::promise<std::pair<bool, bool>> state;
    asio::post(io_, [conn = conn, &state] {
      const bool buffer = conn->HoldsReadBuffer();
      state.set_value({buffer, conn->AsyncAwaitMessage([] {})});
    });
    auto [buffer, parked] = state.get_future().get();
    EXPECT_FALSE(buffer) << c.name;
    EXPECT_TRUE(parked) << c.name << ": nothing is left to read, so the wait starts";
    client->Tcp().Close();
  }
}

// Four ways a read ends in error without a close: a deadline in the middle of a frame, a deadline
// that has already passed, a TCP reset, and a local Close.
TEST_F(ConnTest, DeadlineResetAndLocalCloseAreNotCloseErrors) {
  {
    auto [client, conn] = Connect();
    // The encoded frame is 2 header bytes, 4 mask bytes and 6 payload bytes; 5 bytes stop inside
    // the mask key.
    client->SendRaw(velmora::testing::EncodeWsFrame(WsFrameOf(ws::kWsText, "abcdef")).substr(0, 5));
    ReadResult result = Run([conn]() -> asio::awaitable<ReadResult> {
      conn->SetReadDeadline(Clock::now() + 100ms);
      co_return co_await conn->ReadMessage();
    });
    EXPECT_TRUE(result.error) << "deadline in the middle of a frame";
    EXPECT_FALSE(result.close);
    // The missing bytes arrive after the failure, but the next read still returns the first error.
    client->SendRaw("f");
    EXPECT_EQ(Read(conn).error.Message(), result.error.Message()) << "a failed read is final";
  }
  {
    auto [client, conn] = Connect();
    client->SendText("queued");
    ReadResult result = Run([conn]() -> asio::awaitable<ReadResult> {
      // A deadline already in the past fails the read even though a whole message is waiting.
      conn->SetReadDeadline(Clock::now() - 1ms);
      co_return co_await conn->ReadMessage();
    });
    EXPECT_TRUE(result.error) << "a passed deadline fails even with data waiting";
    EXPECT_FALSE(result.close);
  }
  {
    auto [client, conn] = Connect();
    // Linger on with a zero timeout makes close() send a reset instead of a normal FIN.
    linger hard{1, 0};
    ::setsockopt(client->Tcp().Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    auto read = Start([conn] { return conn->ReadMessage(); });
    client->Tcp().Close();
    ReadResult result = Await(std::move(read));
    EXPECT_TRUE(result.error) << "reset";
    EXPECT_FALSE(result.close);
  }
  {
    auto [client, conn] = Connect();
    auto read = Start([conn] { return conn->ReadMessage(); });
    // Close runs on the io thread while the read is pending there, so the read ends with an error.
    platform::Error first =
        Run([conn]() -> asio::awaitable<platform::Error> { co_return conn->Close(); });
    EXPECT_FALSE(first);
    ReadResult result = Await(std::move(read));
    EXPECT_TRUE(result.error) << "closed locally";
    EXPECT_FALSE(result.close);
    platform::Error second =
        Run([conn]() -> asio::awaitable<platform::Error> { co_return conn->Close(); });
    // A second Close only returns an error, and writes fail after it; the client sees the
    // connection end.
    EXPECT_TRUE(second) << "a second close only reports an error";
    EXPECT_TRUE(Write(conn, TextMessage, "x"));
    EXPECT_TRUE(client->WaitForClose());
  }
}

// Writes are split into frames of at most 1024 bytes: 1025 gives 1024 + 1, and 3000 gives 1024 +
// 1024 + 952. An empty message is still one empty final frame. Continuations carry opcode 0, and
// only the last frame has FIN set.
TEST_F(ConnTest, OutgoingMessagesAreUnmaskedFramesOfAtMost1024Bytes) {
  struct Case {
    int type;
    std::size_t size;
    std::vector<std::size_t> frames;
  };
  const std::vector<Case> cases = {
      {TextMessage, 0, {0}},
      {TextMessage, 1024, {1024}},
      {TextMessage, 1025, {1024, 1}},
      {BinaryMessage, 3000, {1024, 1024, 952}},
  };
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    std::string data(c.size, '\0');
    // A repeating alphabet, so that frames joined in the wrong order would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_FALSE(Write(conn, c.type, data));
    std::string received;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      std::optional<WsFrame> frame = client->ReadFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, i == 0 ? c.type : ws::kWsContinuation);
      EXPECT_EQ(frame->fin, i + 1 == c.frames.size());
      EXPECT_FALSE(frame->masked);
      EXPECT_FALSE(frame->rsv1 || frame->rsv2 || frame->rsv3);
      EXPECT_EQ(frame->payload.size(), c.frames[i]);
      received += frame->payload;
    }
    EXPECT_EQ(received, data);
  }
}

// A control write of 126 bytes is refused without sending anything or ending writing: the client
// sees only the empty ping and the empty close. After the close, both data and control writes fail
// with "close sent".
TEST_F(ConnTest, NothingGoesOutAfterACloseFrame) {
  auto [client, conn] = Connect();
  EXPECT_FALSE(Write(conn, PingMessage, ""));
  EXPECT_TRUE(Run([conn]() -> asio::awaitable<platform::Error> {
    co_return co_await conn->WriteControl(PingMessage, std::string(126, 'x'), Clock::now() + 1s);
  })) << "control payload over 125 bytes";
  EXPECT_FALSE(Write(conn, CloseMessage, "")) << "the refused ping did not end writing";
  EXPECT_EQ(Write(conn, TextMessage, "x").Message(), "websocket: close sent");
  EXPECT_EQ(Run([conn]() -> asio::awaitable<platform::Error> {
              co_return co_await conn->WriteControl(PongMessage, "", Clock::now() + 1s);
            }).Message(),
            "websocket: close sent");
  std::optional<WsFrame> ping = client->ReadFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, ws::kWsPing);
  EXPECT_EQ(ping->payload, "");
  std::optional<WsFrame> close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::kWsClose);
  EXPECT_EQ(close->payload, "");
  // A 200ms wait that ends with no frame shows that no frame follows the close.
  EXPECT_FALSE(client->ReadFrame(200ms)) << "nothing after the close frame";
}

// More than the socket buffers towards a client that does not read can hold (at most a
// few MiB on loopback), so that a write blocks.
constexpr std::size_t kFlood = 16 << 20;

// Waits until bytes stop arriving at a client that does not read: the sender is blocked.
void WaitUntilStalled(WsClient& client) {
  // Polls the client's unread byte count every 25ms, for at most 200 polls (5s). It counts a stall
  // once the count is nonzero and has not changed for three polls in a row: 1000, 1500, 1500,
  // 1500, 1500 gives steady 0, 0, 1, 2, 3.
  int last = -1;
  int steady = 0;
  for (int i = 0; i < 200 && steady < 3; ++i) {
    std::this_thread::sleep_for(25ms);
    int queued = 0;
    ::ioctl(client.Tcp().Fd(), FIONREAD, &queued);
    // Requiring queued > 0 keeps a sender that has not started from passing as stalled.
    steady = queued > 0 && queued == last ? steady + 1 : 0;
    last = queued;
  }
  ASSERT_EQ(steady, 3) << "the sender never stalled";
}

// A 16 MiB write with a 300ms deadline cannot finish while the client does not read, so it fails
// with kTimeout. A later write still returns the same message and code, even with the deadline
// reset to {}.
TEST_F(ConnTest, WriteDeadlineFailsTheWriteForGood) {
  auto [client, conn] = Connect();
  platform::Error error = Run([conn]() -> asio::awaitable<platform::Error> {
    conn->SetWriteDeadline(Clock::now() + 300ms);
    co_return co_await conn->WriteMessage(BinaryMessage, std::string(kFlood, 'f'));
  });
  ASSERT_TRUE(error) << "the write could not have completed";
  EXPECT_EQ(error.Code(), platform::ErrorCode::kTimeout) << error.Message();
  platform::Error later = Run([conn]() -> asio::awaitable<platform::Error> {
    conn->SetWriteDeadline({});
    co_return co_await conn->WriteMessage(TextMessage, "after");
  });
  EXPECT_EQ(later.Message(), error.Message());
  EXPECT_EQ(later.Code(), error.Code());
}

TEST_F(ConnTest, ControlAnswerGivesUpWhenItsTurnDoesNotCome) {
  // Control answers may wait only 200ms for the write turn here.
  auto [client, conn] = Connect(200ms);
  // No write deadline: the writer holds the turn until the client reads again.
  auto blocked = Start([conn]() -> asio::awaitable<platform::Error> {
    const std::string flood(kFlood, 'f');
    co_return co_await conn->WriteMessage(BinaryMessage, flood);
  });
  // The read runs beside the blocked write, so an incoming ping needs the turn that the writer
  // holds.
  auto read = Start([conn] { return conn->ReadMessage(); });
  WaitUntilStalled(*client);
  // The ping's answer must give up after 200ms while the read goes on to the text message behind
  // it.
  client->SendPing("lost");
  client->SendText("still reading");
  ReadResult result = Await(std::move(read));
  EXPECT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(result.data, "still reading");
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the writer is still blocked";

  // Draining the stream shows whole data frames only: the pong was dropped, not interleaved.
  std::size_t received = 0;
  // Drains the 16 MiB. No frame may be a pong, which shows the pong was dropped, not written later
  // or in the middle of the data.
  while (received < kFlood) {
    std::optional<WsFrame> frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    ASSERT_NE(frame->opcode, ws::kWsPong);
    received += frame->payload.size();
  }
  // Once the client drains the stream, the blocked write completes without error.
  EXPECT_FALSE(Await(std::move(blocked)));
}

TEST_F(ConnTest, ControlAnswersGoBetweenWholeFrames) {
  // Pongs wait long enough here to get their turn once the client drains the stream.
  auto [client, conn] = Connect(10s);
  constexpr int kPings = 30;
  const std::string message(100 * 1024, 'w');
  // 16 MiB divided into 100 KiB messages: 16777216 / 102400 = 163 whole messages, with the
  // remainder unused.
  const int messages = static_cast<int>(kFlood / message.size());
  auto writes = Start([conn, &message, messages]() -> asio::awaitable<platform::Error> {
    for (int i = 0; i < messages; ++i) {
      if (auto error = co_await conn->WriteMessage(TextMessage, message)) co_return error;
    }
    co_return platform::Error();
  });
  auto read = Start([conn] { return conn->ReadMessage(); });
  WaitUntilStalled(*client);
  // Long payloads, so that a pong written over a frame still being sent would show.
  auto ping = [](int i) { return std::to_string(i) + std::string(120, 'p'); };
  for (int i = 0; i < kPings; ++i) client->SendPing(ping(i));

  int whole = 0;
  std::vector<std::string> pongs;
  std::string current;
  // Pongs may appear between any two frames, but data frames must still follow text, continuation,
  // ..., FIN order, and each message must reassemble whole.
  while (whole < messages || static_cast<int>(pongs.size()) < kPings) {
    std::optional<WsFrame> frame = client->ReadFrame();
    ASSERT_TRUE(frame) << whole << " messages, " << pongs.size() << " pongs";
    if (frame->opcode == ws::kWsPong) {
      pongs.push_back(frame->payload);
      continue;
    }
    ASSERT_EQ(frame->opcode, current.empty() ? ws::kWsText : ws::kWsContinuation);
    current += frame->payload;
    if (frame->fin) {
      ASSERT_EQ(current, message);
      current.clear();
      ++whole;
    }
  }
  // The pongs come out in the order of their pings.
  for (int i = 0; i < kPings; ++i) EXPECT_EQ(pongs[i], ping(i));
  EXPECT_FALSE(Await(std::move(writes)));
  client->SendText("end");
  EXPECT_EQ(Await(std::move(read)).data, "end");
}

using Batch = std::vector<std::shared_ptr<const std::string>>;

// `count` messages of `size` bytes, each starting with its index.
Batch NumberedBatch(int count, std::size_t size) {
  Batch batch;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
    batch.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return batch;
}

// Reads one whole text message frame by frame, checking how it is split.
std::optional<std::string> ReadSplitText(WsClient& client) {
  // Returns nullopt when the client gets no frame. Every frame but the last must be exactly
  // kWritePayloadSize bytes, so a short frame in the middle fails the test.
  std::string message;
  for (bool first = true;; first = false) {
    std::optional<WsFrame> frame = client.ReadFrame();
    if (!frame) return std::nullopt;
    EXPECT_EQ(frame->opcode, first ? ws::kWsText : ws::kWsContinuation);
    EXPECT_FALSE(frame->masked);
    EXPECT_LE(frame->payload.size(), Conn::kWritePayloadSize);
    message += frame->payload;
    if (frame->fin) return message;
    EXPECT_EQ(frame->payload.size(), Conn::kWritePayloadSize) << "only the last frame is short";
  }
}

// A batch goes out as each message's own frames, one message after another. 1500 bytes gives 2
// frames, 1024 gives 1, 2049 gives 3, and an empty message gives one empty frame.
TEST_F(ConnTest, BatchGoesOutAsEachMessagesOwnFramesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> frames;  // frames expected per message
  };
  const std::vector<Case> cases = {
      {"one", {5}, {1}},
      {"several small", {3, 12, 0, 7}, {1, 1, 1, 1}},
      {"over 1024 bytes among others", {10, 1500, 1024, 2049, 4}, {1, 2, 1, 3, 1}},
      {"many", std::vector<std::size_t>(300, 40), std::vector<std::size_t>(300, 1)},
      // Over 16 KiB in all: sent from the messages where they are instead of copied.
      {"large in all", std::vector<std::size_t>(20, 1000), std::vector<std::size_t>(20, 1)},
  };
  for (const Case& c : cases) {
    auto [client, conn] = Connect();
    Batch batch;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string text(c.sizes[i], static_cast<char>('a' + i % 26));
      // An upper-case first letter marks where each message begins, so shifted message boundaries
      // would not compare equal.
      if (!text.empty()) text[0] = static_cast<char>('A' + i % 26);
      batch.push_back(std::make_shared<const std::string>(std::move(text)));
    }
    platform::Error error = Run([conn, &batch]() -> asio::awaitable<platform::Error> {
      co_return co_await conn->WriteTextMessages(batch);
    });
    EXPECT_FALSE(error) << c.name << ": " << error.Message();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::size_t frames = 0;
      std::string message;
      for (bool fin = false; !fin; ++frames) {
        std::optional<WsFrame> frame = client->ReadFrame();
        ASSERT_TRUE(frame) << c.name << ": message " << i;
        EXPECT_EQ(frame->opcode, frames == 0 ? ws::kWsText : ws::kWsContinuation) << c.name;
        EXPECT_FALSE(frame->masked) << c.name;
        message += frame->payload;
        fin = frame->fin;
      }
      EXPECT_EQ(message, *batch[i]) << c.name << ": message " << i;
      EXPECT_EQ(frames, c.frames[i]) << c.name << ": message " << i;
    }
    // After the batch, no extra frame may follow within 100ms.
    EXPECT_FALSE(client->ReadFrame(100ms)) << c.name << ": nothing more";
  }
}

// A batch after the service's close frame fails with "close sent" and puts nothing on the wire
// behind the close.
TEST_F(ConnTest, BatchAfterCloseFrameSendsNothing) {
  auto [client, conn] = Connect();
  EXPECT_FALSE(Write(conn, CloseMessage, ""));
  const Batch batch = NumberedBatch(3, 10);
  platform::Error error = Run([conn, &batch]() -> asio::awaitable<platform::Error> {
    co_return co_await conn->WriteTextMessages(batch);
  });
  EXPECT_EQ(error.Message(), "websocket: close sent");
  std::optional<WsFrame> close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::kWsClose);
  EXPECT_FALSE(client->ReadFrame(200ms)) << "nothing after the close frame";
}

TEST_F(ConnTest, BatchThatMissesTheWriteDeadlineFailsForGood) {
  auto [client, conn] = Connect();
  // A small receive buffer at the client, which does not read: the batch cannot all go.
  const int small = 4096;
  ::setsockopt(client->Tcp().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 64 messages of 16 MiB / 64 = 262144 bytes each, far more than the shrunken client buffer
  // holds.
  const Batch batch = NumberedBatch(64, kFlood / 64);
  platform::Error error = Run([conn, &batch]() -> asio::awaitable<platform::Error> {
    conn->SetWriteDeadline(Clock::now() + 300ms);
    co_return co_await conn->WriteTextMessages(batch);
  });
  ASSERT_TRUE(error) << "the batch could not have gone out";
  EXPECT_EQ(error.Message(), "i/o timeout");
  platform::Error later = Run([conn]() -> asio::awaitable<platform::Error> {
    conn->SetWriteDeadline({});
    const Batch next = NumberedBatch(1, 1);
    co_return co_await conn->WriteTextMessages(next);
  });
  // The failure is sticky: a later batch and a single message return the same "i/o timeout" even
  // with the deadline cleared.
  EXPECT_EQ(later.Message(), error.Message());
  EXPECT_EQ(Write(conn, TextMessage, "after").Message(), error.Message());
}

// A small batch that fits in the socket at once is kDone, and a large one is kPending. Any start
// while a write is pending is kBusy and sends nothing. FinishWrite completes the pending write. A
// start past the write deadline is kFailed, and so is every start after it.
TEST_F(ConnTest, WriteStartedWithoutWaitingHoldsTheTurnUntilFinished) {
  using Start = Conn::WriteStart;
  auto [client, conn] = Connect();
  const Batch small = NumberedBatch(3, 100);
  const Batch large = NumberedBatch(40, 100 * 1024);  // more than the socket takes at once
  auto started = Run([conn, &small, &large]() -> asio::awaitable<std::vector<Start>> {
    std::vector<Start> got;
    got.push_back(conn->StartTextMessages(small));
    got.push_back(conn->StartTextMessages(large));
    got.push_back(conn->StartTextMessages(small));  // the turn is the pending write's
    got.push_back(conn->WritePending() ? Start::kPending : Start::kDone);
    co_return got;
  });
  EXPECT_EQ(started,
            (std::vector<Start>{Start::kDone, Start::kPending, Start::kBusy, Start::kPending}));
  // this-> is needed because the local alias Start above hides the fixture's member template of
  // the same name.
  auto finished = this->Start([conn] { return conn->FinishWrite(); });
  // The client must see the small batch, then the large one, and nothing of the refused third
  // start.
  for (const Batch* batch : {&small, &large}) {
    for (const auto& message : *batch) {
      std::optional<std::string> got = ReadSplitText(*client);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, *message);
    }
  }
  EXPECT_FALSE(Await(std::move(finished)));
  EXPECT_FALSE(client->ReadFrame(100ms)) << "the refused start sent nothing";

  // A start past the write deadline fails the connection's writing for good.
  auto failed = Run([conn, &small]() -> asio::awaitable<std::vector<Start>> {
    // A deadline one second in the past makes the very first start fail.
    conn->SetWriteDeadline(Clock::now() - 1s);
    std::vector<Start> got;
    got.push_back(conn->StartTextMessages(small));
    // Moving the deadline forward does not undo the failure; the next start is kFailed too.
    conn->SetWriteDeadline(Clock::now() + 10s);
    got.push_back(conn->StartTextMessages(small));
    co_return got;
  });
  EXPECT_EQ(failed, (std::vector<Start>{Start::kFailed, Start::kFailed}));
  EXPECT_FALSE(client->ReadFrame(100ms));
}

TEST_F(ConnTest, ControlAnswersNeverLandInsideABatch) {
  // Pongs wait long enough here to get their turn once the client drains the stream.
  auto [client, conn] = Connect(10s);
  constexpr int kPings = 10;
  // 160 messages of 100 KiB, more than kFlood, so the write stalls in the middle of the first
  // batch.
  const Batch first = NumberedBatch(160, 100 * 1024);
  const Batch second = NumberedBatch(3, 2000);
  auto writes = Start([conn, &first, &second]() -> asio::awaitable<platform::Error> {
    platform::Error error = co_await conn->WriteTextMessages(first);
    if (error) co_return error;
    co_return co_await conn->WriteTextMessages(second);
  });
  auto read = Start([conn] { return conn->ReadMessage(); });
  WaitUntilStalled(*client);
  // Pings sent while the first batch is blocked; their pongs must wait until that batch ends.
  for (int i = 0; i < kPings; ++i) client->SendPing(std::to_string(i));

  // The first batch whole, then the pongs (their turn came only after it), then the rest.
  for (const auto& message : first) {
    std::optional<std::string> got = ReadSplitText(*client);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), message->size());
    ASSERT_EQ(*got, *message);
  }
  // The pongs and the second batch follow in some order; the batch's messages together.
  int pongs = 0;
  std::size_t secondGot = 0;
  // Set once a pong is seen after a second-batch message; any batch message that arrives after
  // that while the batch is unfinished means a pong landed inside the batch.
  bool pongAfterBatchBegan = false;
  while (pongs < kPings || secondGot < second.size()) {
    std::optional<WsFrame> frame = client->ReadFrame();
    ASSERT_TRUE(frame) << pongs << " pongs, " << secondGot << " messages";
    if (frame->opcode == ws::kWsPong) {
      EXPECT_EQ(frame->payload, std::to_string(pongs));
      ++pongs;
      pongAfterBatchBegan = pongAfterBatchBegan || secondGot > 0;
      continue;
    }
    ASSERT_FALSE(pongAfterBatchBegan && secondGot < second.size()) << "a pong inside the batch";
    ASSERT_EQ(frame->opcode, ws::kWsText);
    std::string message = frame->payload;
    while (!frame->fin) {
      frame = client->ReadFrame();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->opcode, ws::kWsContinuation) << "a control frame inside a message";
      message += frame->payload;
    }
    EXPECT_EQ(message, *second[secondGot]);
    ++secondGot;
  }
  EXPECT_FALSE(Await(std::move(writes)));
  client->SendText("end");
  EXPECT_EQ(Await(std::move(read)).data, "end");
}

// Each round arms the deadline for a timer due 20us earlier, so the deadline's expiry may still be
// on its way when Disarm runs. A second operation armed for 10s must then not be cancelled by that
// stale expiry. The last wait outlives a 20ms deadline, so it is cancelled, and Disarm reports
// true.
TEST(OperationDeadlineTest, CancelsOnlyTheOperationItWasArmedFor) {
  asio::io_context io;
  OperationDeadline deadline(io.get_executor());
  int cancelledLater = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer first(io);
        asio::steady_timer second(io);
        for (int round = 0; round < 20; ++round) {
          // The operation and its deadline come due together, so that an expiry may still
          // be on its way when the next operation starts.
          const TimePoint due = Clock::now() + 2ms;
          first.expires_at(due - 20us);
          // Arm returns a cancellation slot; binding the wait to it lets the deadline cancel
          // exactly that operation.
          auto slot = deadline.Arm(due);
          co_await first.async_wait(
              asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
          deadline.Disarm();
          second.expires_after(20ms);
          auto [ec] = co_await second.async_wait(asio::bind_cancellation_slot(
              deadline.Arm(Clock::now() + 10s), asio::as_tuple(asio::use_awaitable)));
          cancelledLater += ec == asio::error::operation_aborted;
          // Disarm returns whether the deadline fired; for the second operation it must not have.
          EXPECT_FALSE(deadline.Disarm());
        }
        first.expires_after(10s);
        auto [ec] = co_await first.async_wait(asio::bind_cancellation_slot(
            deadline.Arm(Clock::now() + 20ms), asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(ec, asio::error::operation_aborted) << "a deadline that passes cancels";
        EXPECT_TRUE(deadline.Disarm());
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(cancelledLater, 0) << "an expiry of an earlier operation cancelled a later one";
}

// The writer holds the turn for 300ms. The impatient waiter's 50ms deadline passes first, so it
// gives up. The patient waiter then gets the turn ahead of the unbounded one, in the order they
// asked. The unbounded waiter's {} deadline is a point long past on the steady clock, yet it still
// writes, so {} acts as no deadline.
TEST(WriteTurnTest, OneHolderAtATimeAndWaitsEndAtTheirDeadline) {
  asio::io_context io;
  WriteTurn turn;
  std::vector<std::string> events;
  auto spawn = [&](std::string name, TimePoint deadline, Clock::duration hold) {
    asio::co_spawn(
        io,
        [&, name, deadline, hold]() -> asio::awaitable<void> {
          // Acquire returns false when the deadline passes before the turn comes; the coroutine
          // then must not call Release.
          if (!co_await turn.Acquire(deadline)) {
            events.push_back(name + " gave up");
            co_return;
          }
          events.push_back(name + " writes");
          asio::steady_timer pause(io, hold);
          co_await pause.async_wait(asio::use_awaitable);
          events.push_back(name + " done");
          // Releasing hands the turn to the next waiter that is still waiting.
          turn.Release();
        },
        asio::detached);
  };
  const TimePoint start = Clock::now();
  spawn("writer", {}, 300ms);
  spawn("impatient", start + 50ms, 0ms);
  spawn("patient", start + 5s, 0ms);
  spawn("unbounded", {}, 0ms);
  // The coroutines start only once the io_context runs, in the order they were spawned, and
  // run_for bounds the test at 10s.
  io.run_for(10s);
  EXPECT_EQ(events, (std::vector<std::string>{"writer writes", "impatient gave up", "writer done",
                                              "patient writes", "patient done", "unbounded writes",
                                              "unbounded done"}));
}

}  // namespace
