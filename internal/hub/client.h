#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/hub/hub.h"
#include "internal/hub/in_flight.h"
#include "internal/hub/message_handler.h"
#include "internal/metrics/metrics.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/quiet.h"
#include "platform/timer_heap.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/handshake.h"

namespace velmora::hub {

constexpr std::chrono::seconds writeWait{10};
constexpr std::chrono::seconds pongWait{60};
// Below pongWait, so that a client answering every ping never reaches the read deadline.
constexpr std::chrono::seconds pingPeriod = pongWait * 9 / 10;
constexpr std::int64_t maxMessageSize = 512;

// The connection's time limits; tests pass shorter ones.
struct Timings {
  std::chrono::steady_clock::duration writeWait;
  std::chrono::steady_clock::duration pongWait;
  std::chrono::steady_clock::duration pingPeriod;
};
inline constexpr Timings productionTimings{writeWait, pongWait, pingPeriod};

// One WebSocket connection, shared by the hub and the client's two tasks.
//
// How a connection's life runs:
// - ServeWs upgrades the request, registers the client with the hub and starts its reader
//   and its writer.
// - The reader waits for the next message as a plain handler on the socket (readPump): no
//   coroutine, no buffer. Once bytes arrive, readMessages, a coroutine, reads each message
//   and hands it on, as long as messages keep coming, then the reader waits again; so it
//   does after a control frame with nothing behind it, and the read buffer goes back as
//   soon as all it held is consumed. It waits inside the coroutine only for the rest of a
//   message begun. Its read deadline, moved by every pong, is an entry in the thread's
//   TimerHeap.
// - When the handler's decisions overlap, the reader does not wait for each: it posts the
//   start of a task of its own per message (decide) and reads on, up to
//   maxMessagesInFlight at once (InFlight, held only while some are). The task that
//   finishes the oldest decision gives out the answers, in the order the messages came.
// - The writer waits as a subscriber to Send and as the ping's entry in the TimerHeap. Woken
//   once the tasks handing values to one another have settled (Quiet), writePump writes all
//   that Send holds without any coroutine whenever the socket takes it at once; anything
//   else (a write the socket did not take whole, a ping due, Send closed, a failed write)
//   is one turn of writeTurn, a coroutine, after which the writer waits again.
// - A failed read ends the reader: it unregisters the client, and the hub closes Send. The
//   writer ends when Send ends (sending a close frame) or a write fails; either closes the
//   connection, which ends the other. The client is freed once the hub and both have let go.
class Client : public std::enable_shared_from_this<Client>,
               private platform::detail::Waiter,
               private platform::Quiet::Task {
 public:
  Client(std::shared_ptr<Hub> hub, std::unique_ptr<platform::websocket::Conn> conn,
         std::shared_ptr<MessageHandler> handler, Timings timings = productionTimings);
  ~Client() override;

  // A broadcast touches every client: what it reads and writes (the bases, Conn, Send, and
  // the writer's state below) is kept together, so that it costs as few cache lines per
  // client as it can.
  std::unique_ptr<platform::websocket::Conn> Conn;
  platform::Channel<Message> Send{256};
  std::shared_ptr<Hub> hub;
  std::shared_ptr<MessageHandler> Handler;  // takes every message the client sends

  // Starts the writer and the reader.
  void Start();

  // Counts how the connection ended, once: the hub, the reader and the writer may each see
  // the end, and the first to see it knows its cause.
  void NoteEnd(metrics::ClientEnd end);

 private:
  // The writer's ping deadline.
  struct PingDue final : platform::TimerHeap::Entry {
    explicit PingDue(Client& client) : client(client) {}
    void Expired() override;
    Client& client;
  };

  bool readPump();
  void startReading();
  boost::asio::awaitable<void> readMessages();
  boost::asio::awaitable<bool> readMessage();
  boost::asio::awaitable<void> handMessage(std::string message);
  boost::asio::awaitable<void> handOverlapping(std::string message);
  boost::asio::awaitable<void> decide(std::size_t place, std::string message);
  boost::asio::awaitable<void> reply(std::string text);

  void Wake() override;
  void RunWhenQuiet() override;
  void writePump();
  void parkWriter();
  std::size_t writerWake();
  boost::asio::awaitable<void> writeTurn(std::size_t ready);
  boost::asio::awaitable<bool> writeReady(std::size_t ready);
  void endWriter();
  bool takeQueued(std::vector<Message>& batch);
  bool sendWithoutResuming();
  void releaseBatch();

  platform::Quiet* quiet_ = nullptr;  // the thread's, looked up once: every broadcast wakes
  bool pingDue_ = false;
  bool writerParked_ = false;
  bool endNoted_ = false;
  Timings timings_;
  PingDue ping_{*this};
  std::vector<Message> batch_;          // taken from Send, not yet wholly written
  std::unique_ptr<InFlight> inFlight_;  // while overlapping decisions are in flight
};

// Upgrades the request with `upgrader`, the endpoint's settings shared by every connection,
// registers a new client and starts its writer and reader.
boost::asio::awaitable<void> ServeWs(const platform::websocket::Upgrader& upgrader,
                                     std::shared_ptr<Hub> hub, platform::http::ResponseWriter& w,
                                     const platform::http::Request& r,
                                     std::shared_ptr<MessageHandler> handler,
                                     Timings timings = productionTimings);

}  // namespace velmora::hub
