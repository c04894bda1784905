#include "platform/ready_signal.h"

#include <utility>

namespace platform {

void ReadySignal::Subscribe(std::shared_ptr<detail::Waiter> waiter) {
  if (!first_) {
    first_ = std::move(waiter);
    return;
  }
  more_.push_back(std::move(waiter));
}

void ReadySignal::Unsubscribe(const detail::Waiter* waiter) {
  if (first_.get() == waiter) first_.reset();
  std::erase_if(more_, [waiter](const auto& w) { return w.get() == waiter; });
  // The next in order takes the inline place, so that a lone waiter is inline again.
  if (!first_ && !more_.empty()) {
    first_ = std::move(more_.front());
    more_.erase(more_.begin());
  }
}

}  // namespace platform
