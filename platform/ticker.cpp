/*
 * Drives a periodic tick from one steady_timer. Each expiry sets pending and notifies the signal.
 * The handler co-owns the state, so a tick can still land after the Ticker is gone, until Stop.
 */
#include "platform/ticker.h"

#include <utility>

namespace platform {

Ticker::Ticker(boost::asio::any_io_executor executor, Duration period)
    : state_(std::make_shared<State>(std::move(executor), period)) {
  state_->next = std::chrono::steady_clock::now();
  Arm(state_);
}

void Ticker::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

bool Ticker::TryTake() {
  return std::exchange(state_->pending, false);
}

void Ticker::Arm(std::shared_ptr<State> state) {
  // The period is added to the previous deadline rather than to now, so a late handler does not
  // shift the ticks after it.
  state->next += state->period;
  state->timer.expires_at(state->next);
  state->timer.async_wait([state](boost::system::error_code) {
    if (state->stopped) return;
    state->pending = true;
    state->signal.Notify();
    Arm(state);
  });
}

}  // namespace platform
