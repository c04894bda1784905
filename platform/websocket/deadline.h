#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>

#include "platform/timer_heap.h"

namespace platform::websocket {

// Cancels the socket operation in progress when its deadline passes: Arm before starting
// it and bind the operation to the slot it gives; Disarm once it has finished. The deadline
// is an entry in the thread's TimerHeap rather than a timer of its own.
class OperationDeadline : private TimerHeap::Entry {
 public:
  explicit OperationDeadline(const boost::asio::any_io_executor& executor)
      : heap_(TimerHeap::Of(executor)) {}

  boost::asio::cancellation_slot Arm(std::chrono::steady_clock::time_point deadline);
  // True when the deadline passed and cancelled the operation.
  bool Disarm();

 private:
  void Expired() override;

  TimerHeap& heap_;
  boost::asio::cancellation_signal signal_;
  bool expired_ = false;
};

}  // namespace platform::websocket
