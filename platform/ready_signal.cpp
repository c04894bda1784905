#include "platform/ready_signal.h"

#include <utility>

namespace platform {

void ReadySignal::Subscribe(std::shared_ptr<detail::Waiter> waiter) {
  waiters_.push_back(std::move(waiter));
}

void ReadySignal::Unsubscribe(const detail::Waiter* waiter) {
  std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
}

}  // namespace platform
