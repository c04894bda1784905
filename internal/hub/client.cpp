#include "internal/hub/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <random>

#include "internal/hub/clean.h"
#include "platform/http/status_recorder.h"
#include "platform/log.h"
#include "platform/websocket/handshake.h"

namespace velmora::hub {
namespace {

namespace asio = boost::asio;
namespace websocket = platform::websocket;
using Clock = std::chrono::steady_clock;

// What the writer's turn is for.
enum WriterWake : std::size_t { kSendReady = 0, kPingDue = 1, kNothingReady = 2 };

// For the writers' choice between Send and the ping; one per thread, as every task of a
// connection runs on one thread.
std::mt19937& writerRandom() {
  thread_local std::mt19937 random{std::random_device{}()};
  return random;
}

// A read that fails on a close frame or the end of the stream is the client leaving; one
// that fails on the read deadline, which only pongs move, is a pong timeout.
metrics::ClientEnd ReadEnd(const websocket::ReadResult& result) {
  if (result.close) return metrics::ClientEnd::kLeft;
  if (result.error.Code() == platform::ErrorCode::kTimeout) return metrics::ClientEnd::kPongTimeout;
  return metrics::ClientEnd::kReadError;
}

// The answer to a message the handler refused, logged as it goes.
std::string Refusal(const platform::Error& error) {
  platform::log::Print("Bid processing error: " + platform::log::Escape(error.Message()));
  return "error: " + error.Message();
}

}  // namespace

Client::Client(std::shared_ptr<Hub> hub, std::unique_ptr<platform::websocket::Conn> conn,
               std::shared_ptr<MessageHandler> handler, Timings timings)
    : Conn(std::move(conn)), hub(std::move(hub)), Handler(std::move(handler)), timings_(timings) {}

Client::~Client() {
  if (Deferred()) quiet_->Withdraw(this);
}

void Client::Start() {
  auto executor = Conn->Socket().get_executor();
  quiet_ = &platform::Quiet::Of(executor);
  ping_.Arm(platform::TimerHeap::Of(executor), Clock::now() + timings_.pingPeriod);
  // The subscription holds the client for as long as the writer runs.
  Send.Signal().Subscribe(std::shared_ptr<platform::detail::Waiter>(shared_from_this(), this));
  parkWriter();

  Conn->SetReadLimit(maxMessageSize);
  Conn->SetReadDeadline(Clock::now() + timings_.pongWait);
  // Only pongs prove the client alive; data and pings do not move the deadline.
  Conn->SetPongHandler(
      [this](std::string_view) { Conn->SetReadDeadline(Clock::now() + timings_.pongWait); });
  if (!readPump()) startReading();
}

// Parks the reader until the next message begins; false, with nothing parked, when it has
// begun already.
bool Client::readPump() {
  return Conn->AsyncAwaitMessage([self = shared_from_this()] { self->startReading(); });
}

void Client::startReading() {
  asio::co_spawn(Conn->Socket().get_executor(), readMessages(),
                 [self = shared_from_this()](std::exception_ptr failure) {
                   platform::log::PrintException("hub: readPump", failure);
                 });
}

asio::awaitable<void> Client::readMessages() {
  auto self = shared_from_this();
  try {
    bool goOn = false;
    do {
      goOn = co_await readMessage();
    } while (goOn && !readPump());
    if (goOn) co_return;
  } catch (...) {
    // Leaving is all that is left to do; the exit actions below still run.
    platform::log::PrintException("hub: readPump", std::current_exception());
  }
  // Before unregistering: once the hub ends Send, the writer takes its end as noted.
  NoteEnd(metrics::ClientEnd::kReadError);
  co_await hub->Unregister.Send(self);
  Conn->Close();
}

// Apart from readMessages, as the writer's turn is apart from writeTurn, so that the frame
// that reads a message is freed before the reader waits again. False when reading is over.
asio::awaitable<bool> Client::readMessage() {
  // A read that found only control frames (a ping, a pong) comes back rather than waiting
  // inside the coroutine for a message that may be a minute away.
  websocket::ReadResult result = co_await Conn->ReadMessage(websocket::ReadUntil::kMessageOrIdle);
  if (result.idle) co_return true;
  if (result.error) {
    NoteEnd(ReadEnd(result));
    if (result.close && result.close->code != websocket::CloseGoingAway &&
        result.close->code != websocket::CloseAbnormalClosure) {
      platform::log::Print("error: " + platform::log::Escape(result.error.Message()));
    }
    co_return false;
  }
  hub->Metrics.messagesReceived.Inc();
  co_await handMessage(CleanMessage(std::move(result.data)));
  co_return true;
}

asio::awaitable<void> Client::handMessage(std::string message) {
  if (Handler->DecisionsOverlap()) {
    co_await handOverlapping(std::move(message));
    co_return;
  }
  // Awaited outside the condition: GCC 12 mishandles temporaries of a co_await there.
  platform::Error error = co_await Handler->ProcessBid(std::move(message));
  if (error) co_await reply(Refusal(error));
}

// Starts the message's decision and returns without waiting for it, once there is a place
// for it among those in flight.
asio::awaitable<void> Client::handOverlapping(std::string message) {
  for (;;) {
    // The answering task lets go of InFlight once it is empty, even while the reader
    // is about to resume.
    if (!inFlight_) inFlight_ = std::make_unique<InFlight>();
    if (!inFlight_->Full()) break;
    co_await platform::detail::Suspend<void()>(
        [&](platform::detail::Parked<void()> parked) { inFlight_->reader = std::move(parked); });
  }
  const std::size_t place = inFlight_->Begin();
  // Started from a handler of its own rather than inside the reader's coroutine, which
  // reads on meanwhile; handlers run in the order they are posted, so decisions start in
  // the order of the messages.
  auto executor = Conn->Socket().get_executor();
  asio::post(executor,
             [self = shared_from_this(), executor, place, message = std::move(message)]() mutable {
               asio::co_spawn(executor, self->decide(place, std::move(message)),
                              [self](std::exception_ptr failure) {
                                platform::log::PrintException("hub: decide", failure);
                              });
             });
}

// One overlapping decision; the task that finishes the oldest one gives out every answer
// that is then due, in order, while the others leave theirs to it.
asio::awaitable<void> Client::decide(std::size_t place, std::string message) {
  platform::Error outcome;
  try {
    outcome = co_await Handler->ProcessBid(std::move(message));
  } catch (...) {
    // As when the reader fails: the connection ends. The answers before this one still go
    // out in turn, to a client that is leaving.
    platform::log::PrintException("hub: decide", std::current_exception());
    Conn->Close();
  }
  inFlight_->Finish(place, std::move(outcome));
  if (inFlight_->answering) co_return;
  inFlight_->answering = true;
  while (std::optional<platform::Error> due = inFlight_->TakeOldest()) {
    if (inFlight_->reader) inFlight_->reader.Resume();
    if (*due) co_await reply(Refusal(*due));
  }
  inFlight_->answering = false;
  if (inFlight_->Empty() && !inFlight_->reader) inFlight_.reset();
}

asio::awaitable<void> Client::reply(std::string text) {
  // Once the hub has dropped the client nothing may go on Send, and once the writer has
  // left nothing takes from it: the reply is discarded rather than waited on.
  if (Send.Closed()) co_return;
  co_await Send.Send(std::make_shared<const std::string>(std::move(text)));
}

void Client::PingDue::Expired() {
  client.pingDue_ = true;
  // Ticks that pass while one waits to be taken are dropped, as a ticker's are.
  Arm(platform::TimerHeap::Of(client.Conn->Socket().get_executor()),
      Deadline() + client.timings_.pingPeriod);
  client.Wake();
}

// Send, or the ping, may be ready: the writer's turn comes once the hand-offs have settled.
void Client::Wake() {
  if (writerParked_) quiet_->Defer(this);
}

void Client::RunWhenQuiet() {
  writePump();
}

void Client::writePump() {
  if (!writerParked_ || sendWithoutResuming()) return;
  writerParked_ = false;
  asio::co_spawn(Conn->Socket().get_executor(), writeTurn(writerWake()),
                 [self = shared_from_this()](std::exception_ptr failure) {
                   platform::log::PrintException("hub: writePump", failure);
                 });
}

void Client::parkWriter() {
  writerParked_ = true;
  if (Send.Ready() || pingDue_) Wake();
}

// What the writer's turn is for, chosen at random when both Send and the ping are ready.
std::size_t Client::writerWake() {
  const bool send = Send.Ready();
  if (send && pingDue_) return std::uniform_int_distribution<std::size_t>(0, 1)(writerRandom());
  if (send) return kSendReady;
  return pingDue_ ? kPingDue : kNothingReady;
}

asio::awaitable<void> Client::writeTurn(std::size_t ready) {
  auto self = shared_from_this();
  bool goOn = false;
  try {
    goOn = co_await writeReady(ready);
  } catch (...) {
    // As for the reader: fall through to the exit actions.
    platform::log::PrintException("hub: writePump", std::current_exception());
  }
  if (goOn) {
    parkWriter();
  } else {
    endWriter();
  }
}

// One turn of the writer for what was found ready (kSendReady, kPingDue or kNothingReady);
// false when the writer is to leave.
asio::awaitable<bool> Client::writeReady(std::size_t ready) {
  // A write started while waiting goes out whole before anything else.
  if (Conn->WritePending()) {
    platform::Error failed = co_await Conn->FinishWrite();
    if (!failed) hub->Metrics.messagesDelivered.Add(batch_.size());
    releaseBatch();
    if (failed) co_return false;
  }
  if (Conn->WriteFailed()) co_return false;
  const bool ended = ready == kSendReady && takeQueued(batch_);
  // Also what was taken while waiting but found the reader's answer in the way.
  if (!batch_.empty()) {
    platform::Error failed = co_await Conn->WriteTextMessages(batch_);
    if (!failed) hub->Metrics.messagesDelivered.Add(batch_.size());
    releaseBatch();
    if (failed) co_return false;
  }
  if (ended) {
    co_await Conn->WriteMessage(websocket::CloseMessage, "");
    co_return false;
  }
  if (ready == kPingDue) {
    pingDue_ = false;
    Conn->SetWriteDeadline(Clock::now() + timings_.writeWait);
    platform::Error failed = co_await Conn->WriteMessage(websocket::PingMessage, "");
    if (failed) co_return false;
  }
  co_return true;
}

void Client::endWriter() {
  // Send ends only after the hub or the reader has noted why; otherwise a write failed.
  NoteEnd(metrics::ClientEnd::kWriteError);
  ping_.Cancel();
  Send.Signal().Unsubscribe(this);
  Send.StopWaitingSenders();
  Conn->Close();
}

// Everything already waiting goes out in one write, under the deadline set as it is taken.
bool Client::takeQueued(std::vector<Message>& batch) {
  bool ended = false;
  for (std::optional<platform::Received<Message>> received = Send.TryReceive(); received;
       received = Send.TryReceive()) {
    if (!received->ok) {
      ended = true;
      break;
    }
    batch.push_back(std::move(received->value));
  }
  Conn->SetWriteDeadline(Clock::now() + timings_.writeWait);
  return ended;
}

// The writer's turn for what Send holds, taken without any coroutine: most of the time the
// socket takes it all at once. False when a turn of writeTurn is needed. The messages are
// taken into a batch that the thread's writers share, and the client keeps them only when
// the socket did not take them at once, so that an idle client holds no batch.
bool Client::sendWithoutResuming() {
  if (pingDue_ || Conn->WritePending() || Conn->WriteFailed()) return false;
  thread_local std::vector<Message> shared;
  const bool ended = takeQueued(shared);
  if (!shared.empty()) {
    if (Conn->StartTextMessages(shared) != websocket::Conn::WriteStart::kDone) {
      batch_.swap(shared);
      return false;
    }
    hub->Metrics.messagesDelivered.Add(shared.size());
    shared.clear();
  }
  return !ended;
}

void Client::NoteEnd(metrics::ClientEnd end) {
  if (endNoted_) return;
  endNoted_ = true;
  hub->Metrics.CountClientEnd(end);
}

void Client::releaseBatch() {
  batch_.clear();
  if (batch_.capacity() > 64) batch_ = {};  // a backlog's worth is not kept
}

asio::awaitable<void> ServeWs(const websocket::Upgrader& upgrader, std::shared_ptr<Hub> hub,
                              platform::http::ResponseWriter& w, const platform::http::Request& r,
                              std::shared_ptr<MessageHandler> handler, Timings timings) {
  platform::http::StatusRecorder answer(w);
  auto [conn, error] = co_await websocket::Upgrade(upgrader, answer, r);
  if (error) {
    hub->Metrics.CountHandshakeRefused(answer.Status());
    platform::log::Print(error.Message());
    co_return;
  }
  hub->Metrics.connectionsUpgraded.Inc();
  // The 101 went out on the connection taken over, past the server that counts the others.
  hub->Metrics.CountHttpAnswer(101);
  auto client = std::make_shared<Client>(hub, std::move(conn), std::move(handler), timings);
  co_await hub->Register.Send(client);
  client->Start();
}

}  // namespace velmora::hub
