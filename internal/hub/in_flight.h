#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "platform/error.h"
#include "platform/parked.h"

namespace velmora::hub {

// Messages of one client in flight at once when their decisions overlap; beyond this the
// reader waits for the oldest answer, as it waits for a slow decision when they do not.
constexpr std::size_t maxMessagesInFlight = 16;

// One client's messages from the start of each decision to its answer, when decisions
// overlap (MessageHandler::DecisionsOverlap). They begin in the order the messages came,
// may finish in any order, and their outcomes are taken in the order they began. A client
// holds one only while some message is in flight.
class InFlight {
 public:
  bool Full() const { return count_ == maxMessagesInFlight; }
  bool Empty() const { return count_ == 0; }

  // The place of a message that begins now, after all that began before. Not when Full.
  std::size_t Begin();
  // The decision in `place` has finished; an empty outcome needs no answer.
  void Finish(std::size_t place, platform::Error outcome);
  // The outcome of the oldest message, once its decision has finished; its place is then
  // free.
  std::optional<platform::Error> TakeOldest();

  // Set while a task gives out the outcomes; one at a time, so that their order holds.
  bool answering = false;
  // The reader, while it waits for a free place.
  platform::detail::Parked<void()> reader;

 private:
  struct Slot {
    bool finished = false;
    platform::Error outcome;
  };

  std::array<Slot, maxMessagesInFlight> slots_;
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

}  // namespace velmora::hub
