/*
 * Arm marks the deadline as not yet passed and hands out a slot; Expired sends terminal
 * cancellation through it, and Disarm reports that expiry once.
 */
#include "platform/websocket/deadline.h"

#include <utility>

namespace platform::websocket {

boost::asio::cancellation_slot OperationDeadline::Arm(
    std::chrono::steady_clock::time_point deadline) {
  expired_ = false;
  Entry::Arm(heap_, deadline);
  return signal_.slot();
}

bool OperationDeadline::Disarm() {
  Cancel();
  return std::exchange(expired_, false);
}

void OperationDeadline::Expired() {
  expired_ = true;
  signal_.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace platform::websocket
