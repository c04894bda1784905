#pragma once

// The definitions of BasicConn's members, for the files that instantiate it: tcp_conn.cpp
// for the service's one connection type, and tests over an in-memory stream.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <tuple>

#include "platform/websocket/close_observer.h"
#include "platform/websocket/conn.h"

namespace platform::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace conn_detail {

inline constexpr std::string_view kReadLimitExceeded = "websocket: read limit exceeded";
// Frames whose buffers the scratch keeps for the next write.
inline constexpr std::size_t kKeptFrames = 64;
// Payload bytes up to which a write copies its payloads next to their headers.
inline constexpr std::size_t kCopiedBytes = 16 * 1024;
// Reads that found bytes waiting, in a row, after which the reader lets the other tasks run.
inline constexpr int kReadsBeforeYield = 4;

// The text of a failed socket operation; a passed deadline reads like a network timeout.
inline Error IoError(const error_code& ec) {
  if (ec == asio::error::timed_out) return Error(ErrorCode::kTimeout, "i/o timeout");
  return Error(ec.message());
}

inline std::string_view View(std::string_view payload) {
  return payload;
}
inline std::string_view View(const std::shared_ptr<const std::string>& payload) {
  return *payload;
}

inline std::uint64_t BigEndian(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

}  // namespace conn_detail

// The member definitions below name these unqualified.
using conn_detail::BigEndian;
using conn_detail::IoError;
using conn_detail::kCopiedBytes;
using conn_detail::kKeptFrames;
using conn_detail::kReadLimitExceeded;
using conn_detail::kReadsBeforeYield;
using conn_detail::View;

template <class NextLayer>
BasicConn<NextLayer>::BasicConn(Stream stream, Clock::duration controlWait)
    : socket_(std::move(stream)), controlWait_(controlWait), readWatch_(*this) {
  // Writes are tried at once and only waited for when the kernel cannot take them whole.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

template <class NextLayer>
asio::awaitable<ReadResult> BasicConn<NextLayer>::ReadMessage(ReadUntil until) {
  // The rare paths run in coroutines of their own, so that this frame stays small.
  ReadResult message;
  bool controlRead = false;
  while (!readFailure_) {
    FrameParse parsed = parser_.Parse(Unread());
    switch (parsed.kind) {
      case FrameParse::Kind::kNeedMore:
        // Only after a control frame: a caller woken for bytes always gets at least a frame,
        // so a socket that keeps reporting readiness (the stream's end) cannot spin it.
        if (until == ReadUntil::kMessageOrIdle && controlRead && message.type == 0 &&
            !MessageBegun()) {
          ReleaseConsumedBuffer();
          message.idle = true;
          co_return message;
        }
        co_await Buffer(parsed.needed);
        continue;
      case FrameParse::Kind::kProtocolViolation:
        co_await FailProtocol(std::move(parsed.reasons));
        continue;
      case FrameParse::Kind::kLengthTopBitSet:
        Fail(Error(std::string(kReadLimitExceeded)));
        continue;
      case FrameParse::Kind::kOverReadLimit:
        co_await FailReadLimit();
        continue;
      case FrameParse::Kind::kHeader:
        break;
    }
    const FrameHeader& header = parsed.header;
    readStart_ += header.size;
    if (IsControl(header.opcode)) {
      co_await ReadControl(header.opcode, header.length, header.mask);
      controlRead = true;
      continue;
    }
    if (header.opcode != kContinuationFrame) message.type = header.opcode;
    if (!co_await ReadPayload(header.length, header.mask, message.data)) break;
    if (header.fin) {
      ReleaseConsumedBuffer();
      co_return message;
    }
  }
  ReleaseConsumedBuffer();
  co_return *readFailure_;
}

template <class NextLayer>
asio::awaitable<void> BasicConn<NextLayer>::ReadControl(int opcode, std::uint64_t length,
                                                        std::array<std::uint8_t, 4> mask) {
  std::string payload;
  if (!co_await ReadPayload(length, mask, payload)) co_return;
  if (opcode == PingMessage) {
    // A lost pong is not worth ending the connection over.
    co_await WriteControl(PongMessage, payload, Clock::now() + controlWait_);
    co_return;
  }
  if (opcode == PongMessage) {
    if (pongHandler_) pongHandler_(payload);
    co_return;
  }
  int code = CloseNoStatusReceived;
  std::string reason;
  if (payload.size() >= 2) {
    code = static_cast<int>(BigEndian(payload.data(), 2));
    if (!IsValidReceivedCloseCode(code)) {
      co_await FailProtocol("bad close code " + std::to_string(code));
      co_return;
    }
    reason = payload.substr(2);
    if (!IsValidUtf8(reason)) {
      co_await FailProtocol("invalid utf8 payload in close frame");
      co_return;
    }
  }
  if (closeObserver_) closeObserver_->Observe(code, CloseDirection::kReceived);
  if (Error error = co_await WriteControl(CloseMessage, ClosePayload(code, ""),
                                          Clock::now() + controlWait_)) {
    Fail(std::move(error));
    co_return;
  }
  FailClosed(code, std::move(reason));
}

template <class NextLayer>
asio::awaitable<void> BasicConn<NextLayer>::FailProtocol(std::string reasons) {
  co_await WriteControl(CloseMessage, ProtocolErrorPayload(reasons), Clock::now() + controlWait_);
  Fail(Error("websocket: " + reasons));
}

template <class NextLayer>
asio::awaitable<void> BasicConn<NextLayer>::FailReadLimit() {
  co_await WriteControl(CloseMessage, ClosePayload(CloseMessageTooBig, ""),
                        Clock::now() + controlWait_);
  Fail(Error(std::string(kReadLimitExceeded)));
}

template <class NextLayer>
void BasicConn<NextLayer>::Fail(Error error) {
  readFailure_ = std::make_unique<ReadResult>();
  readFailure_->error = std::move(error);
}

template <class NextLayer>
void BasicConn<NextLayer>::FailClosed(int code, std::string reason) {
  Fail(Error(CloseErrorText(code, reason)));
  readFailure_->close = CloseError{code, std::move(reason)};
}

template <class NextLayer>
bool BasicConn<NextLayer>::MessageBegun() {
  error_code ignored;
  return readFailure_ || readEnd_ > readStart_ || socket_.available(ignored) > 0;
}

template <class NextLayer>
void BasicConn<NextLayer>::AwaitEnded(error_code ec) {
  awaitingMessage_ = false;
  if (readWatch_.Disarm()) ec = asio::error::timed_out;
  if (ec) {
    Fail(IoError(ec));
  } else {
    readsInARow_ = 0;
  }
}

template <class NextLayer>
void BasicConn<NextLayer>::ReleaseConsumedBuffer() {
  if (!readBuffer_ || readStart_ != readEnd_) return;
  ReadBuffers::Give(std::move(readBuffer_));
  readStart_ = 0;
  readEnd_ = 0;
}

template <class NextLayer>
asio::awaitable<bool> BasicConn<NextLayer>::Buffer(std::size_t need) {
  while (readEnd_ - readStart_ < need) {
    error_code ec;
    std::size_t n = 0;
    if (readDeadline_ != TimePoint{} && Clock::now() >= readDeadline_) {
      ec = asio::error::timed_out;
    } else {
      if (!readBuffer_) readBuffer_ = ReadBuffers::Take();
      if (readStart_ > 0) {
        std::memmove(readBuffer_.get(), readBuffer_.get() + readStart_, readEnd_ - readStart_);
        readEnd_ -= readStart_;
        readStart_ = 0;
      }
      n = socket_.read_some(
          asio::buffer(readBuffer_.get() + readEnd_, ReadBuffers::kSize - readEnd_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Nothing has arrived: wait until something does, without a buffer when none is
        // needed to keep bytes.
        if (readEnd_ == 0) ReadBuffers::Give(std::move(readBuffer_));
        readWatch_.Arm(readDeadline_);
        std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        if (readWatch_.Disarm()) ec = asio::error::timed_out;
        if (!ec) {
          readsInARow_ = 0;
          continue;
        }
      }
    }
    readEnd_ += n;
    if (ec == asio::error::eof) {
      // The stream may end anywhere, mid-frame included, and still counts as an abnormal
      // close.
      FailClosed(CloseAbnormalClosure, "unexpected EOF");
      co_return false;
    }
    if (ec) {
      Fail(IoError(ec));
      co_return false;
    }
    // A peer that never pauses (empty frames, pings) would otherwise keep this task running
    // and every other connection of the thread waiting, /health included.
    if (++readsInARow_ >= kReadsBeforeYield) {
      readsInARow_ = 0;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
  }
  co_return true;
}

template <class NextLayer>
asio::awaitable<bool> BasicConn<NextLayer>::ReadPayload(std::uint64_t length,
                                                        std::array<std::uint8_t, 4> mask,
                                                        std::string& into) {
  std::uint64_t done = 0;
  while (done < length) {
    if (!co_await Buffer(1)) co_return false;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, readEnd_ - readStart_));
    const std::size_t at = into.size();
    into.append(readBuffer_.get() + readStart_, take);
    Unmask(std::span(into).subspan(at), mask, done);
    readStart_ += take;
    done += take;
  }
  co_return true;
}

template <class NextLayer>
asio::awaitable<Error> BasicConn<NextLayer>::WriteMessage(int type, std::string_view data) {
  co_return co_await Write(type, std::span(&data, 1), writeDeadline_);
}

template <class NextLayer>
asio::awaitable<Error> BasicConn<NextLayer>::WriteTextMessages(
    std::span<const std::shared_ptr<const std::string>> messages) {
  return Write(TextMessage, messages, writeDeadline_);
}

template <class NextLayer>
asio::awaitable<Error> BasicConn<NextLayer>::WriteControl(int type, std::string_view payload,
                                                          TimePoint deadline) {
  if (!IsControl(type)) co_return Error("websocket: bad control message type");
  co_return co_await Write(type, std::span(&payload, 1), deadline);
}

template <class NextLayer>
template <class Payloads>
asio::awaitable<Error> BasicConn<NextLayer>::Write(int type, Payloads payloads,
                                                   TimePoint deadline) {
  if (writeError_) co_return writeError_;
  if (type != TextMessage && type != BinaryMessage && !IsControl(type)) {
    co_return Error("websocket: bad message type");
  }
  if (IsControl(type)) {
    for (const auto& payload : payloads) {
      if (View(payload).size() > kMaxControlPayload) {
        co_return Error("websocket: invalid control frame");
      }
    }
  }
  if (!turn_.TryAcquire()) {
    // A wait that outlasts the deadline sends nothing, so the connection stays usable.
    const bool mine = co_await turn_.Acquire(deadline);
    if (!mine) co_return Error(ErrorCode::kTimeout, "websocket: timeout waiting to write");
  }
  // Another write may have failed or closed the connection while this one waited.
  if (writeError_) {
    turn_.Release();
    co_return writeError_;
  }
  error_code ec = StartSending(type, payloads, deadline);
  if (ec == asio::error::would_block) ec = co_await SendRest(deadline);
  Error error = EndWrite(type, ec);
  if (!error && type == CloseMessage) {
    if (closeObserver_) {
      std::string_view payload = payloads.empty() ? std::string_view() : View(payloads[0]);
      closeObserver_->Observe(payload.size() >= 2 ? static_cast<int>(BigEndian(payload.data(), 2))
                                                  : static_cast<int>(CloseNoStatusReceived),
                              CloseDirection::kSent);
    }
  }
  co_return error;
}

template <class NextLayer>
typename BasicConn<NextLayer>::WriteStart BasicConn<NextLayer>::StartTextMessages(
    std::span<const std::shared_ptr<const std::string>> messages) {
  if (writeError_) return WriteStart::kFailed;
  if (!turn_.TryAcquire()) return WriteStart::kBusy;
  const error_code ec = StartSending(TextMessage, messages, writeDeadline_);
  if (ec == asio::error::would_block) {
    pending_->finishBy = writeDeadline_;
    return WriteStart::kPending;
  }
  return EndWrite(TextMessage, ec) ? WriteStart::kFailed : WriteStart::kDone;
}

template <class NextLayer>
asio::awaitable<Error> BasicConn<NextLayer>::FinishWrite() {
  const error_code ec = co_await SendRest(*pending_->finishBy);
  co_return EndWrite(TextMessage, ec);
}

template <class NextLayer>
template <class Payloads>
error_code BasicConn<NextLayer>::StartSending(int type, const Payloads& payloads,
                                              TimePoint deadline) {
  if (deadline != TimePoint{} && Clock::now() >= deadline) return asio::error::timed_out;
  Frames& frames = Scratch();
  frames.Clear();
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& payload : payloads) {
    bytes += View(payload).size();
    count += std::max<std::size_t>(
        1, (View(payload).size() + kWritePayloadSize - 1) / kWritePayloadSize);
  }
  // Small writes are copied whole into one buffer: the kernel takes one buffer for less
  // than a vector of them, and copying a few kilobytes costs less than that.
  const bool copy = bytes <= kCopiedBytes;
  // Reserved whole, so that the buffers may point into the bytes while they are added.
  frames.bytes.reserve(count * kMaxHeaderSize + (copy ? bytes : 0));
  frames.buffers.reserve(copy ? 1 : count * 2);
  for (const auto& payload : payloads) frames.Add(type, View(payload), copy);
  if (copy) frames.buffers.emplace_back(frames.bytes.data(), frames.bytes.size());
  error_code ec = SendWithoutWaiting(frames.buffers);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (ec == asio::error::would_block) {
    pending_ = std::make_unique<PendingWrite>(socket_.get_executor());
    pending_->frames.TakeRest(frames);
  }
  frames.Clear();
  return ec;
}

template <class NextLayer>
Error BasicConn<NextLayer>::EndWrite(int type, const error_code& ec) {
  Error error;
  if (ec) {
    writeError_ = error = IoError(ec);
  } else if (type == CloseMessage) {
    writeError_ = Error("websocket: close sent");
  }
  pending_.reset();
  turn_.Release();
  return error;
}

template <class NextLayer>
typename BasicConn<NextLayer>::Frames& BasicConn<NextLayer>::Scratch() {
  thread_local Frames scratch;
  return scratch;
}

template <class NextLayer>
void BasicConn<NextLayer>::Frames::Add(int type, std::string_view payload, bool copy) {
  int opcode = type;
  do {
    const std::size_t size = std::min(payload.size(), kWritePayloadSize);
    const std::size_t at = bytes.size();
    bytes.resize(at + kMaxHeaderSize);
    const std::size_t headerSize = EncodeHeader(&bytes[at], size == payload.size(), opcode, size);
    bytes.resize(at + headerSize);
    if (copy) {
      bytes.insert(bytes.end(), payload.data(), payload.data() + size);
    } else {
      buffers.emplace_back(&bytes[at], headerSize);
      if (size > 0) buffers.emplace_back(payload.data(), size);
    }
    payload.remove_prefix(size);
    opcode = kContinuationFrame;
  } while (!payload.empty());
}

template <class NextLayer>
void BasicConn<NextLayer>::Frames::TakeRest(const Frames& from) {
  bytes = from.bytes;
  const auto* begin = from.bytes.data();
  const auto* end = begin + from.bytes.size();
  buffers.clear();
  for (const asio::const_buffer& buffer : from.buffers) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    if (data >= begin && data < end) {
      buffers.emplace_back(bytes.data() + (data - begin), buffer.size());
    } else {
      buffers.push_back(buffer);
    }
  }
}

template <class NextLayer>
void BasicConn<NextLayer>::Frames::Clear() {
  bytes.clear();
  buffers.clear();
  if (buffers.capacity() > kKeptFrames * 2 || bytes.capacity() > kCopiedBytes * 2) *this = {};
}

// Most writes fit in the socket's send buffer at once: no deadline is armed for them.
// Leaves in `buffers` what the kernel did not take; would_block when something is left.
template <class NextLayer>
error_code BasicConn<NextLayer>::SendWithoutWaiting(std::vector<asio::const_buffer>& buffers) {
  std::size_t sent = 0;  // buffers wholly taken
  error_code ec;
  while (sent < buffers.size()) {
    // One buffer goes out through send(2), which the kernel serves a little faster.
    std::size_t n = buffers.size() - sent == 1
                        ? socket_.write_some(buffers[sent], ec)
                        : socket_.write_some(std::span(buffers).subspan(sent), ec);
    if (ec) break;
    if (n == 0) {
      ec = asio::error::would_block;
      break;
    }
    for (; sent < buffers.size() && n >= buffers[sent].size(); ++sent) n -= buffers[sent].size();
    if (n > 0) buffers[sent] += n;
  }
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(sent));
  return ec;
}

template <class NextLayer>
asio::awaitable<error_code> BasicConn<NextLayer>::SendRest(TimePoint deadline) {
  error_code ec;
  if (deadline == TimePoint{}) {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, pending_->frames.buffers,
                                                           asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        socket_, pending_->frames.buffers,
        asio::bind_cancellation_slot(pending_->watch.Arm(deadline),
                                     asio::as_tuple(asio::use_awaitable)));
    if (pending_->watch.Disarm() && ec) ec = asio::error::timed_out;
  }
  co_return ec;
}

template <class NextLayer>
void BasicConn<NextLayer>::ReadWatch::Arm(TimePoint deadline) {
  if (deadline != TimePoint{}) Entry::Arm(heap_, deadline);
}

template <class NextLayer>
bool BasicConn<NextLayer>::ReadWatch::Disarm() {
  Cancel();
  return std::exchange(expired_, false);
}

template <class NextLayer>
void BasicConn<NextLayer>::ReadWatch::Expired() {
  expired_ = true;
  error_code ignored;
  conn_.socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
}

template <class NextLayer>
Error BasicConn<NextLayer>::Close() {
  if (!socket_.is_open()) return Error("use of closed network connection");
  error_code ec;
  socket_.close(ec);
  if (ec) return IoError(ec);
  return Error();
}

}  // namespace platform::websocket
