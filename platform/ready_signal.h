#pragma once

#include <memory>
#include <vector>

namespace platform {
namespace detail {

// Something waiting for sources to become ready (a task suspended in WaitAny, a parked
// writer), subscribed to every source it waits on.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void Wake() = 0;
};

}  // namespace detail

// Tells whatever waits on a source that the source may have become ready.
// The signals own their waiters: a task suspended in WaitAny is then freed with its sources,
// instead of keeping itself alive through its own resumption handler.
class ReadySignal {
 public:
  void Subscribe(std::shared_ptr<detail::Waiter> waiter);
  void Unsubscribe(const detail::Waiter* waiter);
  // Inline: every value put on a channel comes by here.
  void Notify() {
    if (first_) first_->Wake();
    for (const auto& waiter : more_) waiter->Wake();
  }

 private:
  // Nearly every source has one waiter (a client's writer on its Send): it is kept inside the
  // signal, so that a broadcast reaches it without loading one more line per client.
  // Waiters are woken in the order they subscribed.
  std::shared_ptr<detail::Waiter> first_;
  std::vector<std::shared_ptr<detail::Waiter>> more_;
};

}  // namespace platform
