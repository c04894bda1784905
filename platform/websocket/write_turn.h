#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

namespace platform::websocket {

// Lets one task at a time put a frame on the wire. Unlike a plain lock, a task waits for
// its turn only until its deadline, so a control answer is dropped rather than delayed.
class WriteTurn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True once the turn is ours; false when `deadline` (TimePoint{}: none) passed first.
  boost::asio::awaitable<bool> Acquire(TimePoint deadline) {
    while (busy_) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
      waiters_.push_back(&timer);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::erase(waiters_, &timer);
      if (!ec) co_return false;
    }
    busy_ = true;
    co_return true;
  }

  // Takes the turn when that needs no wait; reports whether it did.
  bool TryAcquire() { return !std::exchange(busy_, true); }

  // Every waiter is woken and checks again; there are never more than a couple.
  void Release() {
    busy_ = false;
    for (auto* waiter : waiters_) waiter->cancel();
  }

 private:
  bool busy_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace platform::websocket
