#include "platform/websocket/deadline.h"

#include <utility>

namespace platform::websocket {

OperationDeadline::OperationDeadline(const boost::asio::any_io_executor& executor)
    : timer_(executor), state_(std::make_shared<State>()) {}

boost::asio::cancellation_slot OperationDeadline::Arm(
    std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t generation = ++state_->generation;
  state_->expired = false;
  timer_.expires_at(deadline);
  timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    // An expiry that comes after its operation finished must not touch the next one.
    if (ec || state->generation != generation) return;
    state->expired = true;
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
  return state_->signal.slot();
}

bool OperationDeadline::Disarm() {
  ++state_->generation;
  timer_.cancel();
  return std::exchange(state_->expired, false);
}

}  // namespace platform::websocket
