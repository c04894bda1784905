#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/exact_allocator.h"
#include "platform/websocket/close_observer.h"
#include "platform/websocket/deadline.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/frame_parser.h"
#include "platform/websocket/read_buffers.h"
#include "platform/websocket/write_turn.h"

namespace platform::websocket {

using Clock = std::chrono::steady_clock;
// A deadline; TimePoint{} means none.
using TimePoint = Clock::time_point;

// The peer's close code and reason; 1006 with "unexpected EOF" when its stream ended
// without a close frame.
struct CloseError {
  int code = 0;
  std::string text;
};

// What ReadMessage gives. On failure `error` is set and `close` tells a close error apart
// from every other failure; for a close error, error.Message() is
// CloseErrorText(close->code, close->text).
struct ReadResult {
  int type = 0;  // TextMessage or BinaryMessage
  std::string data;
  Error error;
  std::optional<CloseError> close;
  // Set, with nothing else, when a read that may stop between messages did: it answered
  // control frames and then found nothing of a message waiting.
  bool idle = false;
};

// How far ReadMessage goes: to the next message, or only until nothing of one is waiting
// once it has read a control frame, so that the caller can wait with AsyncAwaitMessage
// instead of inside the read.
enum class ReadUntil { kMessage, kMessageOrIdle };

// The socket of an upgraded connection, bound to its io_context's own executor: smaller than
// one with a polymorphic executor, and so is every operation pending on it, such as an idle
// connection's wait.
using TcpStream =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The server side of an upgraded WebSocket connection. One task reads and one task writes;
// whole writes from both are serialized, so control answers made while reading never land
// inside a message. Everything runs on the socket's executor, one thread.
//
// The service uses it over TcpStream only (Conn, compiled once in tcp_conn.cpp); tests put a
// stream of their own underneath, which must offer what TcpStream's non-blocking use here
// needs: read_some, write_some, async_write_some, async_wait, available, non_blocking,
// shutdown, is_open, close and get_executor (an io_context's executor).
template <class NextLayer>
class BasicConn {
 public:
  using Stream = NextLayer;

  // Payload bytes per outgoing frame: a message up to this size goes out as one frame.
  static constexpr std::size_t kWritePayloadSize = 1024;
  // Time limit for the answers the reader makes (pong, close answers).
  static constexpr std::chrono::seconds kControlWait{1};

  // `controlWait` other than kControlWait only for tests.
  explicit BasicConn(Stream stream, Clock::duration controlWait = kControlWait);
  // The upgraded socket, moved onto its io_context's own executor.
  explicit BasicConn(
      boost::asio::ip::tcp::socket socket,
      Clock::duration controlWait = kControlWait) requires std::same_as<NextLayer, TcpStream>;
  BasicConn(const BasicConn&) = delete;
  BasicConn& operator=(const BasicConn&) = delete;

  // Most payload bytes one incoming message may declare; 0 means no limit.
  void SetReadLimit(std::int64_t limit) { parser_.SetReadLimit(limit); }
  void SetReadDeadline(TimePoint deadline) { readDeadline_ = deadline; }
  void SetWriteDeadline(TimePoint deadline) { writeDeadline_ = deadline; }
  // Called in the reading task for every pong, with its payload.
  void SetPongHandler(std::function<void(std::string_view payload)> handler) {
    pongHandler_ = std::move(handler);
  }
  // Hears of every close frame from now on; null (the default) for none. It must outlive
  // the connection.
  void SetCloseObserver(CloseObserver* observer) { closeObserver_ = observer; }

  // The next whole text or binary message, answering control frames on the way. A failed
  // read is final: every later call gives the same failure. With kMessageOrIdle it gives an
  // idle result instead of waiting for bytes after a control frame, unless part of a
  // message has come. Either way the read buffer goes back once all it held is consumed.
  boost::asio::awaitable<ReadResult> ReadMessage(ReadUntil until = ReadUntil::kMessage);
  // Unless bytes of the next message are here already or reading has failed (false, and
  // `ready` is left alone: read now), waits for them and calls `ready()` once they have
  // arrived or reading has failed. Meanwhile the connection holds only this pending wait,
  // with no coroutine and no buffer: an idle connection waits here.
  template <class Handler>
  bool AsyncAwaitMessage(Handler&& ready);
  // Whether that wait is pending now.
  bool AwaitingMessage() const { return awaitingMessage_; }
  // Whether the connection holds a read buffer now: only while it has unconsumed bytes or
  // a read is waiting for the rest of a frame.
  bool HoldsReadBuffer() const { return readBuffer_ != nullptr; }

  // Sends one whole message of any type under the write deadline. A failed write is final,
  // and after a close frame has gone out every write fails with "websocket: close sent".
  boost::asio::awaitable<Error> WriteMessage(int type, std::string_view data);
  // Sends text messages in order, each its own frames, in one write under the write deadline;
  // nothing else goes out between them. The messages must live until the write completes.
  boost::asio::awaitable<Error> WriteTextMessages(
      std::span<const std::shared_ptr<const std::string>> messages);
  // The same in two steps, for a writer that sends without suspending whenever the socket
  // takes everything at once. Start gives kBusy, having done nothing, while another write
  // holds the turn; kFailed once writing has failed; kPending when the socket did not take it
  // all: FinishWrite must then be awaited before any other write, and the messages must
  // live until it completes.
  enum class WriteStart { kDone, kPending, kBusy, kFailed };
  WriteStart StartTextMessages(std::span<const std::shared_ptr<const std::string>> messages);
  boost::asio::awaitable<Error> FinishWrite();
  bool WritePending() const { return pending_ && pending_->finishBy; }
  bool WriteFailed() const { return static_cast<bool>(writeError_); }

  // Sends a control frame under its own deadline, which also bounds the wait for the turn.
  boost::asio::awaitable<Error> WriteControl(int type, std::string_view payload,
                                             TimePoint deadline);

  // Closes the network connection without sending anything; pending operations fail.
  Error Close();

  Stream& Socket() { return socket_; }

 private:
  // Each gives false, or leaves readFailure_ set, once reading has failed for good.
  boost::asio::awaitable<bool> Buffer(std::size_t need);
  // The bytes received and not yet consumed.
  std::string_view Unread() const {
    if (readStart_ == readEnd_) return {};
    return {readBuffer_.get() + readStart_, readEnd_ - readStart_};
  }
  boost::asio::awaitable<bool> ReadPayload(std::uint64_t length, std::array<std::uint8_t, 4> mask,
                                           std::string& into);
  boost::asio::awaitable<void> ReadControl(int opcode, std::uint64_t length,
                                           std::array<std::uint8_t, 4> mask);
  boost::asio::awaitable<void> FailProtocol(std::string reasons);
  boost::asio::awaitable<void> FailReadLimit();
  void Fail(Error error);
  // A close error: the peer's close frame, or the stream's end without one (1006).
  void FailClosed(int code, std::string reason);
  // Bytes of the next message are here, or reading has failed; nothing is read.
  bool MessageBegun();
  void AwaitEnded(boost::system::error_code ec);
  // Gives the read buffer back when everything in it has been consumed.
  void ReleaseConsumedBuffer();

  // Every payload as a message of `type`, as one turn. `payloads` is a span, held by value
  // because the coroutine outlives its caller's arguments.
  template <class Payloads>
  boost::asio::awaitable<Error> Write(int type, Payloads payloads, TimePoint deadline);
  // Frame headers, and payloads either copied next to them or left where their owners
  // keep them, with the buffers that send them in order.
  struct Frames {
    std::vector<std::uint8_t> bytes;
    std::vector<boost::asio::const_buffer> buffers;

    // Copied payloads are sent with one buffer over all the bytes, made once all are added.
    void Add(int type, std::string_view payload, bool copy);
    // Copies what `from` has left to send, with the bytes it keeps.
    void TakeRest(const Frames& from);
    void Clear();
  };
  // Where every write lays out its frames: shared by the connections of a thread, as a
  // write that the socket does not take whole moves what is left to its own connection.
  static Frames& Scratch();

  // The frames of every payload, sent as far as the socket takes them without waiting;
  // would_block when some are left in pending_ for SendRest.
  template <class Payloads>
  boost::system::error_code StartSending(int type, const Payloads& payloads, TimePoint deadline);
  // Ends the write that holds the turn, with the outcome of its sending.
  Error EndWrite(int type, const boost::system::error_code& ec);
  boost::system::error_code SendWithoutWaiting(std::vector<boost::asio::const_buffer>& buffers);
  boost::asio::awaitable<boost::system::error_code> SendRest(TimePoint deadline);

  // What a write that the socket did not take whole keeps until it is sent; only then.
  struct PendingWrite {
    explicit PendingWrite(const boost::asio::any_io_executor& executor) : watch(executor) {}
    Frames frames;
    OperationDeadline watch;
    std::optional<TimePoint> finishBy;  // set when StartTextMessages left it for FinishWrite
  };

  Stream socket_;
  // What a broadcast's write touches, together, ahead of the rest.
  TimePoint writeDeadline_{};
  Error writeError_;
  WriteTurn turn_;
  std::unique_ptr<PendingWrite> pending_;

  Clock::duration controlWait_;
  // The deadline of a wait for bytes, armed only while one waits. When it passes it shuts
  // the socket's receiving side, which ends the wait at once and leaves nothing to cancel:
  // a cancellation slot would keep memory in every idle connection. Reading is over then
  // anyway, as a failed read is final.
  class ReadWatch final : private TimerHeap::Entry {
   public:
    explicit ReadWatch(BasicConn& conn)
        : conn_(conn), heap_(TimerHeap::Of(conn.socket_.get_executor())) {}
    // TimePoint{}: no deadline.
    void Arm(TimePoint deadline);
    // True when the deadline passed during the wait.
    bool Disarm();

   private:
    void Expired() override;

    BasicConn& conn_;
    TimerHeap& heap_;
    bool expired_ = false;
  };
  ReadWatch readWatch_;
  FrameParser parser_;
  TimePoint readDeadline_{};
  std::function<void(std::string_view)> pongHandler_;
  CloseObserver* closeObserver_ = nullptr;

  // Lent only while it holds unconsumed bytes: readBuffer_[readStart_, readEnd_).
  ReadBuffers::Buffer readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  int readsInARow_ = 0;  // without waiting; the reader yields after a run of them
  bool awaitingMessage_ = false;
  std::unique_ptr<ReadResult> readFailure_;
};

template <class NextLayer>
template <class Handler>
bool BasicConn<NextLayer>::AsyncAwaitMessage(Handler&& ready) {
  if (MessageBegun()) return false;
  // Only now: the socket reports readiness on new bytes alone, so the wait must not start
  // while bytes are already waiting.
  auto ended = [this, ready = std::forward<Handler>(ready)](boost::system::error_code ec) mutable {
    AwaitEnded(ec);
    std::move(ready)();
  };
  readWatch_.Arm(readDeadline_);
  awaitingMessage_ = true;
  socket_.async_wait(boost::asio::socket_base::wait_read,
                     boost::asio::bind_allocator(ExactAllocator<void>(), std::move(ended)));
  return true;
}

extern template class BasicConn<TcpStream>;
using Conn = BasicConn<TcpStream>;

}  // namespace platform::websocket
