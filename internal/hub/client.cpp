#include "internal/hub/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <random>

#include "internal/hub/clean.h"
#include "platform/http/status_recorder.h"
#include "platform/log.h"
#include "platform/wait_any.h"
#include "platform/websocket/handshake.h"

namespace velmora::hub {
namespace {

namespace asio = boost::asio;
namespace websocket = platform::websocket;
using Clock = std::chrono::steady_clock;

// The endpoint's settings, shared by every connection; set once at start-up.
websocket::Upgrader upgrader;

// What the writer's wait gives: the index of the ready source, in the order the writer
// passes them, or their number when none is ready any more.
enum WriterWake : std::size_t { kSendReady = 0, kTickerReady = 1, kNothingReady = 2 };

// For the writers' choice between Send and the ticker; one per thread, as every task of a
// connection runs on one thread.
std::mt19937& writerRandom() {
  thread_local std::mt19937 random{std::random_device{}()};
  return random;
}

// A read that fails on a close frame or the end of the stream is the client leaving; one
// that fails on the read deadline, which only pongs move, is a pong timeout.
metrics::ClientEnd ReadEnd(const websocket::ReadResult& result) {
  if (result.close) return metrics::ClientEnd::kLeft;
  if (result.error.Message() == "i/o timeout") return metrics::ClientEnd::kPongTimeout;
  return metrics::ClientEnd::kReadError;
}

}  // namespace

void SetAllowedOrigins(std::vector<std::string> origins) {
  upgrader.allowedOrigins = std::move(origins);
}

Client::Client(std::shared_ptr<Hub> hub, std::unique_ptr<platform::websocket::Conn> conn,
               std::shared_ptr<MessageHandler> handler, Timings timings)
    : hub(std::move(hub)), Conn(std::move(conn)), Handler(std::move(handler)), timings_(timings) {}

asio::awaitable<void> Client::readPump() {
  auto self = shared_from_this();
  try {
    Conn->SetReadLimit(maxMessageSize);
    Conn->SetReadDeadline(Clock::now() + timings_.pongWait);
    // Only pongs prove the client alive; data and pings do not move the deadline.
    Conn->SetPongHandler(
        [this](std::string_view) { Conn->SetReadDeadline(Clock::now() + timings_.pongWait); });
    for (;;) {
      co_await Conn->AwaitMessage();
      const bool handed = co_await readMessage();
      if (!handed) break;
    }
  } catch (...) {
    // Leaving is all that is left to do; the exit actions below still run.
    platform::log::PrintException("hub: readPump", std::current_exception());
  }
  // Before unregistering: once the hub ends Send, the writer takes its end as noted.
  NoteEnd(metrics::ClientEnd::kReadError);
  co_await hub->Unregister.Send(self);
  Conn->Close();
}

// Apart from readPump, as are the writer's turns below, so that the frame an idle task
// keeps does not hold room for what a message needs.
asio::awaitable<bool> Client::readMessage() {
  websocket::ReadResult result = co_await Conn->ReadMessage();
  if (result.error) {
    NoteEnd(ReadEnd(result));
    if (result.close && result.close->code != websocket::CloseGoingAway &&
        result.close->code != websocket::CloseAbnormalClosure) {
      platform::log::Print("error: " + platform::log::Escape(result.error.Message()));
    }
    co_return false;
  }
  metrics::service.messagesReceived.Inc();
  co_await handMessage(CleanMessage(std::move(result.data)));
  co_return true;
}

asio::awaitable<void> Client::handMessage(std::string message) {
  if (!Handler) {
    co_await hub->Broadcast.Send(std::make_shared<const std::string>(std::move(message)));
    co_return;
  }
  // Awaited outside the condition: GCC 12 mishandles temporaries of a co_await there.
  platform::Error error = co_await Handler->ProcessBid(std::move(message));
  if (error) {
    platform::log::Print("Bid processing error: " + platform::log::Escape(error.Message()));
    co_await reply("error: " + error.Message());
  }
}

asio::awaitable<void> Client::reply(std::string text) {
  // Once the hub has dropped the client nothing may go on Send, and once the writer has
  // left nothing takes from it: the reply is discarded rather than waited on.
  if (Send.Closed()) co_return;
  co_await Send.Send(std::make_shared<const std::string>(std::move(text)));
}

asio::awaitable<void> Client::writePump() {
  auto self = shared_from_this();
  platform::Ticker ticker(co_await asio::this_coro::executor, timings_.pingPeriod);
  try {
    for (;;) {
      const std::size_t ready = co_await platform::WaitAnyWhenQuiet(
          writerRandom(), [this, &ticker] { return sendWithoutResuming(ticker); }, Send, ticker);
      const bool goOn = co_await writeReady(ready, ticker);
      if (!goOn) break;
    }
  } catch (...) {
    // As for the reader: fall through to the exit actions.
    platform::log::PrintException("hub: writePump", std::current_exception());
  }
  // Send ends only after the hub or the reader has noted why; otherwise a write failed.
  NoteEnd(metrics::ClientEnd::kWriteError);
  ticker.Stop();
  Send.StopWaitingSenders();
  Conn->Close();
}

// One turn of the writer for what its wait found ready (kSendReady, kTickerReady or
// kNothingReady); false when the writer is to leave.
asio::awaitable<bool> Client::writeReady(std::size_t ready, platform::Ticker& ticker) {
  // A write started while waiting goes out whole before anything else.
  if (Conn->WritePending()) {
    platform::Error failed = co_await Conn->FinishWrite();
    if (!failed) metrics::service.messagesDelivered.Add(batch_.size());
    releaseBatch();
    if (failed) co_return false;
  }
  if (Conn->WriteFailed()) co_return false;
  const bool ended = ready == kSendReady && takeQueued();
  // Also what was taken while waiting but found the reader's answer in the way.
  if (!batch_.empty()) {
    platform::Error failed = co_await Conn->WriteTextMessages(batch_);
    if (!failed) metrics::service.messagesDelivered.Add(batch_.size());
    releaseBatch();
    if (failed) co_return false;
  }
  if (ended) {
    co_await Conn->WriteMessage(websocket::CloseMessage, "");
    co_return false;
  }
  if (ready == kTickerReady) {
    ticker.TryTake();
    Conn->SetWriteDeadline(Clock::now() + timings_.writeWait);
    platform::Error failed = co_await Conn->WriteMessage(websocket::PingMessage, "");
    if (failed) co_return false;
  }
  co_return true;
}

// Everything already waiting goes out in one write, under the deadline set as it is taken.
bool Client::takeQueued() {
  bool ended = false;
  for (std::optional<platform::Received<Message>> received = Send.TryReceive(); received;
       received = Send.TryReceive()) {
    if (!received->ok) {
      ended = true;
      break;
    }
    batch_.push_back(std::move(received->value));
  }
  Conn->SetWriteDeadline(Clock::now() + timings_.writeWait);
  return ended;
}

// The writer's turn for what Send holds, taken while the writer stays suspended: most of the
// time the socket takes it all at once and the writer need not run at all.
bool Client::sendWithoutResuming(const platform::Ticker& ticker) {
  if (ticker.Ready() || Conn->WritePending() || Conn->WriteFailed()) return false;
  const bool ended = takeQueued();
  if (!batch_.empty()) {
    if (Conn->StartTextMessages(batch_) != websocket::Conn::WriteStart::kDone) return false;
    metrics::service.messagesDelivered.Add(batch_.size());
    releaseBatch();
  }
  return !ended;
}

void Client::NoteEnd(metrics::ClientEnd end) {
  if (endNoted_) return;
  endNoted_ = true;
  metrics::service.CountClientEnd(end);
}

void Client::releaseBatch() {
  batch_.clear();
  if (batch_.capacity() > 64) batch_ = {};  // a backlog's worth is not kept
}

asio::awaitable<void> ServeWs(std::shared_ptr<Hub> hub, platform::http::ResponseWriter& w,
                              const platform::http::Request& r,
                              std::shared_ptr<MessageHandler> handler, Timings timings) {
  platform::http::StatusRecorder answer(w);
  auto [conn, error] = co_await websocket::Upgrade(upgrader, answer, r);
  if (error) {
    metrics::service.CountHandshakeRefused(answer.Status());
    platform::log::Print(error.Message());
    co_return;
  }
  metrics::service.connectionsUpgraded.Inc();
  auto executor = conn->Socket().get_executor();
  auto client = std::make_shared<Client>(hub, std::move(conn), std::move(handler), timings);
  co_await hub->Register.Send(client);
  // Each task's completion handler holds the client for as long as the task runs.
  asio::co_spawn(executor, client->writePump(), [client](std::exception_ptr failure) {
    platform::log::PrintException("hub: writePump", failure);
  });
  asio::co_spawn(executor, client->readPump(), [client](std::exception_ptr failure) {
    platform::log::PrintException("hub: readPump", failure);
  });
}

}  // namespace velmora::hub
