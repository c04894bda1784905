#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/hub/hub.h"
#include "internal/hub/message_handler.h"
#include "internal/metrics/metrics.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/ticker.h"
#include "platform/websocket/conn.h"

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

// Origins accepted from cross-origin pages; empty unless start-up sets them.
void SetAllowedOrigins(std::vector<std::string> origins);

// One WebSocket connection. Shared by its reader task, its writer task and the hub.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<Hub> hub, std::unique_ptr<platform::websocket::Conn> conn,
         std::shared_ptr<MessageHandler> handler, Timings timings = productionTimings);

  std::shared_ptr<Hub> hub;
  std::unique_ptr<platform::websocket::Conn> Conn;
  platform::Channel<Message> Send{256};
  std::shared_ptr<MessageHandler> Handler;

  // The reader task: hands messages on until the read fails, then unregisters and closes.
  boost::asio::awaitable<void> readPump();
  // The writer task: sends queued messages and pings until Send ends or a write fails.
  boost::asio::awaitable<void> writePump();

  // Counts how the connection ended, once: the hub, the reader and the writer may each see
  // the end, and the first to see it knows its cause.
  void NoteEnd(metrics::ClientEnd end);

 private:
  boost::asio::awaitable<bool> readMessage();
  boost::asio::awaitable<void> handMessage(std::string message);
  boost::asio::awaitable<void> reply(std::string text);
  boost::asio::awaitable<bool> writeReady(std::size_t ready, platform::Ticker& ticker);
  bool takeQueued();
  bool sendWithoutResuming(const platform::Ticker& ticker);
  void releaseBatch();

  Timings timings_;
  std::vector<Message> batch_;  // taken from Send, not yet wholly written
  bool endNoted_ = false;
};

// Upgrades the request, registers a new client and starts its writer and reader tasks.
boost::asio::awaitable<void> ServeWs(std::shared_ptr<Hub> hub, platform::http::ResponseWriter& w,
                                     const platform::http::Request& r,
                                     std::shared_ptr<MessageHandler> handler,
                                     Timings timings = productionTimings);

}  // namespace velmora::hub
