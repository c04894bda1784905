#include "platform/async_mutex.h"

namespace platform {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (locked_) {
    // Unlock hands the lock straight to the first waiter, so it stays taken meanwhile.
    co_await detail::Suspend<void()>(
        [&](detail::Parked<void()> parked) { waiters_.push_back(std::move(parked)); });
  }
  locked_ = true;
  co_return Guard(this);
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
  } else {
    waiters_.pop_front().Resume();
  }
}

}  // namespace platform
