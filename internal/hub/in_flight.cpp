/*
 * A ring of slots: Begin claims the place after the newest, Finish marks any place done in any
 * order, and TakeOldest frees places only from the oldest end, so outcomes leave in start order.
 */
#include "internal/hub/in_flight.h"

#include <cassert>
#include <utility>

namespace velmora::hub {

std::size_t InFlight::Begin() {
  assert(!Full());
  // For example, oldest_ 14 and count_ 3 give place (14 + 3) % 16 = 1, wrapping past the last
  // slot.
  const std::size_t place = (oldest_ + count_) % maxMessagesInFlight;
  ++count_;
  return place;
}

void InFlight::Finish(std::size_t place, platform::Error outcome) {
  Slot& slot = slots_[place];
  slot.finished = true;
  slot.outcome = std::move(outcome);
}

std::optional<platform::Error> InFlight::TakeOldest() {
  if (count_ == 0 || !slots_[oldest_].finished) return std::nullopt;
  Slot& slot = slots_[oldest_];
  std::optional<platform::Error> outcome = std::exchange(slot.outcome, {});
  slot.finished = false;
  oldest_ = (oldest_ + 1) % maxMessagesInFlight;
  --count_;
  return outcome;
}

}  // namespace velmora::hub
