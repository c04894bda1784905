#pragma once

// Channel<T>: the hand-off of values between tasks on one io_context thread. Nothing here
// locks: every operation runs on the one thread, and tasks interleave only at a co_await.
//
// Not Asio's experimental channel: Boost 1.81's discards the values still queued when it is
// closed, and here values queued before the close are still taken, in order.

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/parked.h"
#include "platform/ready_signal.h"
#include "platform/ring_queue.h"

namespace platform {

namespace asio = boost::asio;

// What a take gives: a value with ok set, or ok unset once the channel is closed and every
// value queued before the close has been taken.
template <class T>
struct Received {
  T value{};
  bool ok = false;
};

// A first-in first-out hand-off of values between tasks with a fixed capacity. With
// capacity 0 a send waits until a taker takes the value. Closed once, by its one designated
// closer; values queued before the close are still taken, then every take yields "closed".
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts the value if that needs no wait; reports whether it did.
  bool TrySend(T& value) {
    assert(!closed_ && "send on a closed channel");
    if (!takers_.empty()) {
      takers_.pop_front().Resume(Received<T>{std::move(value), true});
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      signal_.Notify();
      return true;
    }
    return false;
  }
  bool TrySend(T&& value) { return TrySend(value); }

  // Puts the value, waiting while the channel is full (with capacity 0: until a taker takes
  // it). Gives false, without putting, when the channel is closed while the send waits or
  // StopWaitingSenders has been called; sending on a channel already closed is a bug.
  asio::awaitable<bool> Send(T value) {
    if (TrySend(value)) co_return true;
    if (sendersStopped_) co_return false;
    co_return co_await detail::Suspend<void(bool)>([&](detail::Parked<void(bool)> parked) {
      senders_.push_back(Sender{std::move(value), std::move(parked)});
      signal_.Notify();
    });
  }

  // Takes the next value, waiting until there is one or the channel is closed.
  asio::awaitable<Received<T>> Receive() {
    if (auto received = TryReceive()) co_return std::move(*received);
    co_return co_await detail::Suspend<void(Received<T>)>(
        [&](detail::Parked<void(Received<T>)> parked) { takers_.push_back(std::move(parked)); });
  }

  // Takes without waiting: nothing when a take would wait.
  std::optional<Received<T>> TryReceive() {
    if (!buffer_.empty()) {
      Received<T> received{buffer_.pop_front(), true};
      if (!senders_.empty()) {
        Sender sender = senders_.pop_front();
        buffer_.push_back(std::move(sender.value));
        sender.parked.Resume(true);
      }
      return received;
    }
    if (!senders_.empty()) {
      Sender sender = senders_.pop_front();
      sender.parked.Resume(true);
      return Received<T>{std::move(sender.value), true};
    }
    if (closed_) return Received<T>{};
    return std::nullopt;
  }

  void Close() {
    assert(!closed_ && "close of a closed channel");
    closed_ = true;
    while (!takers_.empty()) takers_.pop_front().Resume(Received<T>{});
    ReleaseSenders();
    signal_.Notify();
  }

  // For a taker that stops taking for good: senders waiting for room give up (false), and
  // later sends that would wait give up at once. Values already queued stay queued.
  void StopWaitingSenders() {
    sendersStopped_ = true;
    ReleaseSenders();
  }

  bool Closed() const { return closed_; }
  std::size_t Size() const { return buffer_.size(); }
  bool Ready() const { return !buffer_.empty() || !senders_.empty() || closed_; }
  ReadySignal& Signal() { return signal_; }

 private:
  struct Sender {
    T value{};
    detail::Parked<void(bool)> parked;
  };

  void ReleaseSenders() {
    while (!senders_.empty()) senders_.pop_front().parked.Resume(false);
  }

  std::size_t capacity_;
  bool closed_ = false;
  bool sendersStopped_ = false;
  detail::RingQueue<T> buffer_;
  detail::RingQueue<Sender> senders_;
  detail::RingQueue<detail::Parked<void(Received<T>)>> takers_;
  ReadySignal signal_;
};

}  // namespace platform
