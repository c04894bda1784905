#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/encode.h"
#include "platform/json/record.h"
#include "platform/keyed_hash.h"

namespace velmora::repository {

// The state of one auction.
struct AuctionState {
  double CurrentPrice = 0;
  std::string HighestBidder;
  std::int64_t EndTime = 0;
  bool IsActive = false;
};

constexpr auto DescribeJson(const AuctionState*) {
  using platform::json::Field;
  return platform::json::Record("AuctionState", Field("current_price", &AuctionState::CurrentPrice),
                                Field("highest_bidder", &AuctionState::HighestBidder),
                                Field("end_time", &AuctionState::EndTime),
                                Field("is_active", &AuctionState::IsActive));
}

// Keeps the JSON text of each auction's last saved state, in memory, under "auction:" and
// the id. Safe for concurrent use; the lock covers only the map operation itself.
class MemoryRepository {
 public:
  // `state` is anything the JSON writer can write; the service passes an AuctionState.
  // The context is accepted for the interface's sake: nothing here waits.
  template <class V>
  platform::Error SaveAuctionState(const platform::Context& ctx, std::string_view auctionID,
                                   const V& state) {
    auto encoded = platform::json::Encode(state);
    if (encoded.error) {
      return platform::Error("failed to marshal state: " + encoded.error.Message());
    }
    storeText(ctx, auctionID, std::move(encoded.value));
    return {};
  }

  // The state last saved for the auction; no state and no error when none was saved.
  platform::Result<std::optional<AuctionState>> GetAuctionState(const platform::Context& ctx,
                                                                std::string_view auctionID);

  // The JSON text last saved for the auction, as saved; null when none was saved.
  std::shared_ptr<const std::string> GetAuctionText(const platform::Context& ctx,
                                                    std::string_view auctionID);

  // Forgets the auction's state; nothing happens when none was saved.
  void DeleteAuctionState(const platform::Context& ctx, std::string_view auctionID);

 private:
  void storeText(const platform::Context& ctx, std::string_view auctionID, std::string text);

  std::shared_mutex mu;
  // Stored texts are never changed in place, so a get can decode one after unlocking.
  std::unordered_map<std::string, std::shared_ptr<const std::string>, platform::KeyedHash> store;
};

std::shared_ptr<MemoryRepository> NewMemoryRepository();

}  // namespace velmora::repository
