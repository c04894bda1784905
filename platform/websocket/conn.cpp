/*
 * Reads and writes WebSocket frames over a TCP socket from coroutines. ReadMessage walks frame
 * headers through readBuffer_, unmasks payloads, joins fragments into one message, and answers
 * pings and close frames itself. Writes split a message into frames of at most kWritePayloadSize
 * bytes, each sent while holding turn_, so frames from the reader and the writer never interleave.
 * Each socket operation runs under a deadline through WithDeadline. A read failure is kept in
 * readFailure_ and a write failure in writeError_, so both are final.
 */
#include "platform/websocket/conn.h"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace platform::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view kReadLimitExceeded = "websocket: read limit exceeded";

// The text of a failed socket operation; a passed deadline reads like a network timeout.
Error IoError(const error_code& ec) {
  if (ec == asio::error::timed_out) return Error("i/o timeout");
  return Error(ec.message());
}

// Runs a socket operation raced against the deadline: whichever finishes first cancels the
// other, and both have finished when this returns, so no handler outlives the call.
template <class Operation>
asio::awaitable<std::pair<error_code, std::size_t>> WithDeadline(asio::any_io_executor executor,
                                                                 TimePoint deadline,
                                                                 Operation operation) {
  // A default TimePoint means no deadline, so the operation runs alone with no timer.
  if (deadline == TimePoint{}) {
    auto [ec, n] = co_await std::move(operation)(asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  // A deadline already past fails at once with timed_out, without starting the operation.
  if (Clock::now() >= deadline) co_return std::pair{error_code(asio::error::timed_out), 0};
  asio::steady_timer timer(executor, deadline);
  auto [order, timerEc, ec, n] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       std::move(operation)(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] == 0 means the timer finished first. If it expired normally and the operation then
  // ended with an error (its cancellation), timed_out is reported instead. An operation that
  // succeeded anyway keeps its result.
  if (ec && order[0] == 0 && !timerEc) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

// Reads count bytes as an unsigned big-endian number: the bytes 0x01 0x00 give 256.
std::uint64_t BigEndian(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

ReadResult Failed(Error error) {
  ReadResult result;
  result.error = std::move(error);
  return result;
}

ReadResult Closed(int code, std::string text) {
  ReadResult result;
  result.error = Error(CloseErrorText(code, text));
  result.close = CloseError{code, std::move(text)};
  return result;
}

}  // namespace

Conn::Conn(asio::ip::tcp::socket socket, Clock::duration controlWait)
    : socket_(std::move(socket)), controlWait_(controlWait) {}

// Once a read fails, every later call gives the same result. A failure also drops any partly
// assembled data and type, so they cannot be taken for a message.
asio::awaitable<ReadResult> Conn::ReadMessage() {
  if (readFailure_) co_return *readFailure_;
  ReadResult result = co_await ReadNext();
  if (result.error) {
    result.data.clear();
    result.type = 0;
    readFailure_ = result;
  }
  co_return result;
}

asio::awaitable<ReadResult> Conn::ReadNext() {
  ReadResult message;
  bool inMessage = false;
  std::uint64_t declared = 0;  // payload bytes of this message's frames so far
  for (;;) {
    if (Fill fill = co_await Buffer(2); fill != Fill::kOk) co_return FillFailure(fill);
    const auto byte0 = static_cast<std::uint8_t>(readBuffer_[readStart_]);
    const auto byte1 = static_cast<std::uint8_t>(readBuffer_[readStart_ + 1]);
    // The two header bytes are checked, together with whether a fragmented message is in progress,
    // before they are consumed.
    if (std::string reasons = FirstBytesViolations(byte0, byte1, inMessage); !reasons.empty()) {
      co_return co_await ProtocolFailure(reasons);
    }
    readStart_ += 2;
    const bool fin = byte0 & 0x80;
    const int opcode = byte0 & 0x0F;

    // A 7-bit length of 126 means a 2-byte length follows, and 127 an 8-byte one: 126 followed by
    // 0x01 0x00 gives 256 payload bytes.
    std::uint64_t length = byte1 & 0x7F;
    if (length >= 126) {
      const int size = length == 126 ? 2 : 8;
      if (Fill fill = co_await Buffer(size); fill != Fill::kOk) co_return FillFailure(fill);
      length = BigEndian(&readBuffer_[readStart_], size);
      readStart_ += size;
      if (length >> 63) co_return Failed(Error(std::string(kReadLimitExceeded)));
    }
    // Each frame read here has its 4-byte mask consumed before its payload.
    std::uint8_t mask[4];
    if (Fill fill = co_await Buffer(4); fill != Fill::kOk) co_return FillFailure(fill);
    std::memcpy(mask, &readBuffer_[readStart_], 4);
    readStart_ += 4;

    if (!IsControl(opcode)) {
      // Checked as each header arrives, before its payload is read.
      declared += length;
      // declared < length catches the 64-bit sum wrapping. With a limit of 1000, frames of 600 and
      // 500 bytes fail at the second header, before its payload is read, after sending close 1009.
      if (declared < length ||
          (readLimit_ > 0 && declared > static_cast<std::uint64_t>(readLimit_))) {
        co_await WriteControl(CloseMessage, ClosePayload(1009, ""), Clock::now() + controlWait_);
        co_return Failed(Error(std::string(kReadLimitExceeded)));
      }
      // Continuation frames keep the type that the message's first frame set.
      if (opcode != kContinuationFrame) message.type = opcode;
      inMessage = true;
      // Every fragment's payload is appended to message.data, which grows into the whole message.
      if (Fill fill = co_await ReadPayload(length, mask, message.data); fill != Fill::kOk) {
        co_return FillFailure(fill);
      }
      if (fin) co_return message;
      continue;
    }

    // Control frames may come between fragments, so their payload is kept apart from the message
    // being assembled.
    std::string payload;
    if (Fill fill = co_await ReadPayload(length, mask, payload); fill != Fill::kOk) {
      co_return FillFailure(fill);
    }
    if (opcode == PingMessage) {
      // A lost pong is not worth ending the connection over.
      co_await WriteControl(PongMessage, payload, Clock::now() + controlWait_);
      continue;
    }
    if (opcode == PongMessage) {
      if (pongHandler_) pongHandler_(payload);
      continue;
    }
    // A close frame with fewer than 2 payload bytes counts as 1005. With a code, the code must be
    // valid for a peer to send and the rest must be valid UTF-8.
    int code = 1005;
    std::string reason;
    if (payload.size() >= 2) {
      code = static_cast<int>(BigEndian(payload.data(), 2));
      if (!IsValidReceivedCloseCode(code)) {
        co_return co_await ProtocolFailure("bad close code " + std::to_string(code));
      }
      reason = payload.substr(2);
      if (!IsValidUtf8(reason)) {
        co_return co_await ProtocolFailure("invalid utf8 payload in close frame");
      }
    }
    // The close is echoed with the peer's code and an empty reason. If the echo fails, that write
    // error is reported instead of the close.
    if (Error error = co_await WriteControl(CloseMessage, ClosePayload(code, ""),
                                            Clock::now() + controlWait_)) {
      co_return Failed(std::move(error));
    }
    co_return Closed(code, std::move(reason));
  }
}

// Sends a close frame describing the protocol error, whether or not it goes out, then fails the
// read with the reasons.
asio::awaitable<ReadResult> Conn::ProtocolFailure(const std::string& reasons) {
  co_await WriteControl(CloseMessage, ProtocolErrorPayload(reasons), Clock::now() + controlWait_);
  co_return Failed(Error("websocket: " + reasons));
}

ReadResult Conn::FillFailure(Fill fill) {
  // The stream may end anywhere, mid-frame included, and still counts as an abnormal close.
  if (fill == Fill::kEof) return Closed(1006, "unexpected EOF");
  // Any other failure reports the socket error that Buffer saved.
  return Failed(lastReadError_);
}

// Makes sure at least need unread bytes are in readBuffer_[readStart_, readEnd_). When short, it
// first moves the unread bytes to the front, so each socket read appends at readEnd_ into the free
// tail, under the read deadline.
asio::awaitable<Conn::Fill> Conn::Buffer(std::size_t need) {
  while (readEnd_ - readStart_ < need) {
    if (readStart_ > 0) {
      std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readEnd_ - readStart_);
      readEnd_ -= readStart_;
      readStart_ = 0;
    }
    auto [ec, n] = co_await WithDeadline(socket_.get_executor(), readDeadline_, [this](auto token) {
      return socket_.async_read_some(
          asio::buffer(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_),
          std::move(token));
    });
    // n is added before the error is checked, so bytes delivered alongside an error or EOF are not
    // lost.
    readEnd_ += n;
    if (ec == asio::error::eof) co_return Fill::kEof;
    if (ec) {
      lastReadError_ = IoError(ec);
      co_return Fill::kFailed;
    }
  }
  co_return Fill::kOk;
}

asio::awaitable<Conn::Fill> Conn::ReadPayload(std::uint64_t length, const std::uint8_t* mask,
                                              std::string& into) {
  // Each round takes only what is buffered. Unmasking uses mask[(done + i) % 4], so the key keeps
  // its position across rounds: the fifth payload byte uses mask[0] again.
  std::uint64_t done = 0;
  while (done < length) {
    if (Fill fill = co_await Buffer(1); fill != Fill::kOk) co_return fill;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, readEnd_ - readStart_));
    const std::size_t at = into.size();
    into.append(readBuffer_.data() + readStart_, take);
    for (std::size_t i = 0; i < take; ++i) into[at + i] ^= static_cast<char>(mask[(done + i) % 4]);
    readStart_ += take;
    done += take;
  }
  co_return Fill::kOk;
}

// Whole messages use the connection's write deadline, while control frames bring their own.
asio::awaitable<Error> Conn::WriteMessage(int type, std::string_view data) {
  co_return co_await WriteFrames(type, data, writeDeadline_);
}

asio::awaitable<Error> Conn::WriteControl(int type, std::string_view payload, TimePoint deadline) {
  if (!IsControl(type)) co_return Error("websocket: bad control message type");
  co_return co_await WriteFrames(type, payload, deadline);
}

asio::awaitable<Error> Conn::WriteFrames(int type, std::string_view data, TimePoint deadline) {
  if (writeError_) co_return writeError_;
  if (type != TextMessage && type != BinaryMessage && !IsControl(type)) {
    co_return Error("websocket: bad message type");
  }
  if (IsControl(type) && data.size() > kMaxControlPayload) {
    co_return Error("websocket: invalid control frame");
  }
  // Only the first frame carries the message's opcode and only the last sets FIN: 2500 bytes go
  // out as frames of 1024, 1024 and 452. The do-while sends an empty message as one empty final
  // frame.
  int opcode = type;
  do {
    const std::size_t size = std::min(data.size(), kWritePayloadSize);
    // A wait that outlasts the deadline sends nothing, so the connection stays usable.
    if (!co_await turn_.Acquire(deadline)) co_return Error("websocket: timeout waiting to write");
    Error error = co_await WriteFrame(size == data.size(), opcode, data.substr(0, size), deadline);
    // The turn is released after each frame, so a reader's control frame can go out between the
    // frames of a long message.
    turn_.Release();
    if (error) co_return error;
    data.remove_prefix(size);
    opcode = kContinuationFrame;
  } while (!data.empty());
  co_return Error();
}

asio::awaitable<Error> Conn::WriteFrame(bool fin, int opcode, std::string_view payload,
                                        TimePoint deadline) {
  // Another frame may have failed or closed the connection while this one waited.
  if (writeError_) co_return writeError_;
  // Header and payload are laid out together in writeBuffer_ and sent with a single write.
  auto* header = reinterpret_cast<std::uint8_t*>(writeBuffer_.data());
  const std::size_t headerSize = EncodeHeader(header, fin, opcode, payload.size());
  std::memcpy(writeBuffer_.data() + headerSize, payload.data(), payload.size());
  auto [ec, n] = co_await WithDeadline(socket_.get_executor(), deadline, [&](auto token) {
    return asio::async_write(
        socket_, asio::buffer(writeBuffer_.data(), headerSize + payload.size()), std::move(token));
  });
  // The failure is kept in writeError_, so every later write returns it.
  if (ec) {
    writeError_ = IoError(ec);
    co_return writeError_;
  }
  if (opcode == CloseMessage) writeError_ = Error("websocket: close sent");
  co_return Error();
}

// A socket that is already closed reports "use of closed network connection". A failing close
// reads like any other socket error.
Error Conn::Close() {
  if (!socket_.is_open()) return Error("use of closed network connection");
  error_code ec;
  socket_.close(ec);
  if (ec) return IoError(ec);
  return Error();
}

}  // namespace platform::websocket
