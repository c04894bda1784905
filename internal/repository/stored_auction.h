#pragma once

// What the read side of a store gives: auctions as their stored JSON text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::repository {

struct StoredAuction {
  std::string id;
  // The record as stored: {"current_price":..,"highest_bidder":..,"end_time":..,"is_active":..}.
  std::shared_ptr<const std::string> text;
};

// The auctions whose end time has not passed, soonest end first, and the store's clock.
struct LiveAuctions {
  std::int64_t now = 0;
  std::vector<StoredAuction> auctions;
};

struct AuctionCounts {
  std::size_t live = 0;   // end time not passed
  std::size_t ended = 0;  // end time passed, not yet removed
};

// Why a store could not answer a read.
enum class ReadFailure {
  kNone,
  kUnavailable,  // no connection, or an answer that cannot be used
  kTimedOut,     // no answer in time
};

template <class T>
struct ReadResult {
  T value{};
  ReadFailure failure = ReadFailure::kNone;
};

}  // namespace velmora::repository
