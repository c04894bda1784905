#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "platform/parked.h"
#include "platform/ring_queue.h"

namespace platform {

// An exclusive lock for tasks: a task waiting for it suspends, the thread never blocks.
// Waiting tasks get the lock in the order in which they asked for it.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->Unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> Lock();

  bool Locked() const { return locked_; }

 private:
  void Unlock();

  bool locked_ = false;
  detail::RingQueue<detail::Parked<void()>> waiters_;
};

}  // namespace platform
